// Fixtures for the sandboxed tests of the lookup-table store: tables of their own in the
// sandbox's table directory, built and read back with postmap by hand (never through the code
// under test), and the runs of an operation in forked children, so that slow failures of postmap
// (every Postfix tool sleeps a second before a fatal exit) run side by side.
#ifndef MAILVANE_TESTS_UNIT_POSTFIX_TABLES_SUPPORT_H
#define MAILVANE_TESTS_UNIT_POSTFIX_TABLES_SUPPORT_H

#include "common/MKLock.h"
#include "postfix/PostfixError.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mailvane_test {

const std::string tableDir = "/var/spool/postfix/zavik/";

using Records = std::map<std::string, std::string>;

inline std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Standard output of a shell command; its exit status in status.
inline std::string commandOutput(const std::string& command, int& status) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed: " + command);
    }
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    status = pclose(pipe);
    return out;
}

// A hash table of the test's own, removed with its source file when the test ends.
// Builds the table name (source path) by hand with postmap from records.
inline void buildTableByHand(const std::string& path, const std::string& name,
                             const Records& records) {
    std::string text;
    for (const auto& [key, value] : records) {
        text += key + " " + value + "\n";
    }
    writeFile(path, text);
    const int status = std::system(("/usr/sbin/postmap " + shellQuoted(name)).c_str());
    ::unlink(path.c_str());
    if (status != 0) {
        throw std::runtime_error("postmap could not build " + name);
    }
}

// Every record of the table name, as postmap -s shows it.
inline Records dumpTableByHand(const std::string& name) {
    int status = 0;
    const std::string out =
        commandOutput("/usr/sbin/postmap -s " + shellQuoted(name) + " 2>&1", status);
    if (status != 0) {
        throw std::runtime_error("postmap -s " + name + " failed: " + out);
    }
    Records records;
    std::string::size_type start = 0;
    while (start < out.size()) {
        const std::string::size_type end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        const std::string::size_type tab = line.find('\t');
        records[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return records;
}

// Whether anything is at source or beside it as source + "." + more, the table itself
// (source + ".db") aside: what a rebuild writes and must remove again.
inline bool sourceOrSiblingLeft(const std::string& source) {
    if (exists(source)) {
        return true;
    }
    const std::string::size_type slash = source.rfind('/');
    const std::string dir = source.substr(0, slash);
    const std::string prefix = source.substr(slash + 1) + ".";
    if (!exists(dir)) {
        return false;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0 && name != prefix + "db") {
            return true;
        }
    }
    return false;
}

class ScratchTable {
public:
    explicit ScratchTable(const std::string& name)
        : path_(tableDir + name), name_("hash:" + path_) {
        remove();
    }
    ~ScratchTable() { remove(); }
    ScratchTable(const ScratchTable&) = delete;
    ScratchTable& operator=(const ScratchTable&) = delete;

    const std::string& name() const { return name_; }
    const std::string& source() const { return path_; }
    std::string db() const { return path_ + ".db"; }

    // Builds the table by hand from records.
    void create(const Records& records) const { buildTableByHand(path_, name_, records); }

    // Every record, as postmap -s shows it.
    Records dump() const { return dumpTableByHand(name_); }

    // What postmap -q finds for key; "<none>" when it finds nothing.
    std::string query(const std::string& key) const {
        int status = 0;
        std::string out = commandOutput(
            "/usr/sbin/postmap -q " + shellQuoted(key) + " " + shellQuoted(name_), status);
        if (status != 0) {
            return "<none>";
        }
        if (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // Whether a file is left at the source path or a sibling of it that a rebuild makes.
    bool sourceLeft() const { return sourceOrSiblingLeft(path_); }
    std::string dbBytes() const { return readFile(db()); }

private:
    void remove() const {
        ::unlink(path_.c_str());
        ::unlink(db().c_str());
    }

    std::string path_;
    std::string name_;
};

// What became of one operation run in a child, as seen from inside that child right after it.
struct Outcome {
    std::string type; // "none", "PostfixDatabaseError", "PostfixConfigurationError" or "other"
    std::string what;
    bool sourceLeft = false; // a file remained at the source path
    bool lockFree = false;   // the table lock could be taken at once
};

inline std::string outcomeField(const std::string& text, std::string::size_type& pos) {
    const std::string::size_type end = text.find('\x1f', pos);
    std::string field = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    return field;
}

// Runs every action in a child of its own, all at once, and returns their outcomes in order.
// sources[i] is the source path that action i's outcome looks at.
inline std::vector<Outcome> runSideBySide(const std::vector<std::function<void()>>& actions,
                                          const std::vector<std::string>& sources) {
    std::vector<pid_t> pids;
    std::vector<int> reads;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            ::close(fds[0]);
            Outcome o{"none", "", false, false};
            try {
                actions[i]();
            } catch (const zavik::mail::postfix::PostfixDatabaseError& e) {
                o = {"PostfixDatabaseError", e.what()};
            } catch (const zavik::mail::postfix::PostfixConfigurationError& e) {
                o = {"PostfixConfigurationError", e.what()};
            } catch (const std::exception& e) {
                o = {"other", e.what()};
            }
            o.sourceLeft = sourceOrSiblingLeft(sources[i]);
            try {
                zavik::MKLock probe(sources[i], zavik::MKLock::HashedName,
                                    zavik::MKLock::NonBlocking);
                o.lockFree = true;
            } catch (const std::exception&) {
                o.lockFree = false;
            }
            const std::string text = o.type + '\x1f' + o.what + '\x1f' +
                                     (o.sourceLeft ? "1" : "0") + '\x1f' + (o.lockFree ? "1" : "0");
            (void)!write(fds[1], text.data(), text.size());
            _exit(0);
        }
        ::close(fds[1]);
        pids.push_back(pid);
        reads.push_back(fds[0]);
    }
    std::vector<Outcome> outcomes;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const std::string text = slurpFd(reads[i]);
        int status = 0;
        waitpid(pids[i], &status, 0);
        std::string::size_type pos = 0;
        Outcome o;
        o.type = outcomeField(text, pos);
        o.what = outcomeField(text, pos);
        o.sourceLeft = outcomeField(text, pos) == "1";
        o.lockFree = outcomeField(text, pos) == "1";
        if (text.empty()) {
            o.type = "child died with status " + std::to_string(status);
        }
        outcomes.push_back(o);
    }
    return outcomes;
}

// Kills this process's child postmap with SIGKILL while it still runs; false when there is none.
inline bool killChildPostmap() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    bool killed = false;
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat;
        try {
            stat = readFile("/proc/" + pid + "/stat");
        } catch (const std::exception&) {
            continue;
        }
        // "pid (comm) state ppid ..."
        const std::string::size_type close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(0, close, pid + " (postmap") != 0) {
            continue;
        }
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == getpid() && state != 'Z' && kill(std::stoi(pid), SIGKILL) == 0) {
            killed = true;
        }
    }
    closedir(proc);
    return killed;
}

} // namespace mailvane_test

#endif
