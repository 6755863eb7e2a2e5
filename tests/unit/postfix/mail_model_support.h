// Fixture for the sandboxed tests of the domain and mail name managers: the five system tables
// rebuilt empty, an empty panel database and an empty mail-names root before every test (and the
// tables left empty after it, for whatever runs next), panel rows written through the server's
// root account, and tables read back with postmap by hand. For the failures of a rename and of
// its undo, a child's postmap can be made to act up on the dumps of chosen tables.
#ifndef MAILVANE_TESTS_UNIT_POSTFIX_MAIL_MODEL_SUPPORT_H
#define MAILVANE_TESTS_UNIT_POSTFIX_MAIL_MODEL_SUPPORT_H

#include "mail/mail_storage_support.h"
#include "mysql/panel_support.h"
#include "postfix/tables_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mailvane_test {

// A system table of the mail model, by its file name below the table directory.
class SystemTable {
public:
    explicit SystemTable(const std::string& file)
        : path_(tableDir + file), name_("hash:" + path_) {}

    const std::string& name() const { return name_; }

    // Builds the table by hand from records (none: an empty table).
    void create(const Records& records = {}) const { buildTableByHand(path_, name_, records); }

    Records dump() const { return dumpTableByHand(name_); }

private:
    std::string path_;
    std::string name_;
};

class MailModelTest : public testing::Test {
protected:
    void SetUp() override {
        for (const SystemTable* table : all()) {
            table->create();
        }
        for (const char* panelTable : {"mail_aliases", "mail", "domainaliases", "domains"}) {
            panel.exec(std::string("DELETE FROM ") + panelTable);
        }
        emptyMailnamesRoot();
    }

    void TearDown() override {
        for (const SystemTable* table : all()) {
            table->create();
        }
        emptyMailnamesRoot();
    }

    long addDomain(const std::string& name) {
        panel.exec("INSERT INTO domains (name) VALUES (" + hexLiteral(name) + ")");
        return std::stol(panel.scalar("SELECT LAST_INSERT_ID()"));
    }
    void addDomainAlias(long domain, const std::string& name) {
        panel.exec("INSERT INTO domainaliases (name, dom_id) VALUES (" + hexLiteral(name) + ", " +
                   std::to_string(domain) + ")");
    }
    long addMail(long domain, const std::string& name) {
        panel.exec("INSERT INTO mail (mail_name, dom_id) VALUES (" + hexLiteral(name) + ", " +
                   std::to_string(domain) + ")");
        return std::stol(panel.scalar("SELECT LAST_INSERT_ID()"));
    }
    void addMailAlias(long mail, const std::string& alias) {
        panel.exec("INSERT INTO mail_aliases (alias, mn_id) VALUES (" + hexLiteral(alias) + ", " +
                   std::to_string(mail) + ")");
    }

    // Every table's records, in the order of all().
    std::vector<Records> snapshot() const {
        std::vector<Records> out;
        for (const SystemTable* table : all()) {
            out.push_back(table->dump());
        }
        return out;
    }

    // The names directly below dir, sorted; a missing dir has none.
    static std::vector<std::string> entries(const std::string& dir) {
        std::vector<std::string> names;
        if (!std::filesystem::exists(dir)) {
            return names;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<const SystemTable*> all() const {
        return {&virtualDomains, &virtualAliases, &virtualMailboxes, &localAliases, &blackLists};
    }

    RootDb panel;
    const SystemTable virtualDomains{"virtual_domains"};
    const SystemTable virtualAliases{"virtual"};
    const SystemTable virtualMailboxes{"vmailbox"};
    const SystemTable localAliases{"aliases"};
    const SystemTable blackLists{"blacklists"};
};

// The six standard addresses of a domain, as records.
inline Records standardAddresses(const std::string& domain) {
    Records records;
    for (const char* name :
         {"postmaster", "mailer-daemon", "root", "anonymous", "drweb", "kluser"}) {
        records[std::string(name) + "@" + domain] = std::string(name) + "@localhost.localdomain";
    }
    return records;
}

inline Records merged(Records a, const Records& b) {
    for (const auto& [key, value] : b) {
        a[key] = value;
    }
    return a;
}

// For runInBrokenHost: /usr/sbin/postmap becomes a wrapper (a bind mount in the child's private
// mount namespace) that, before each dump (postmap -s) of a listed table, runs the shell text
// given for it and then the real postmap. In that text $2 is the table and $dir a directory of
// the wrapper's own; the text may end the run ("exit 1") as a failing postmap would.
inline bool withPostmapWrapper(const std::vector<std::pair<std::string, std::string>>& beforeDump) {
    // In the sandbox's own directory: tests that run at the same time each have theirs.
    const char* sandbox = std::getenv("MAILVANE_SANDBOX");
    const std::string dir = std::string(sandbox != nullptr ? sandbox : "/tmp") +
                            "/postmap-wrapper." + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const std::string real = dir + "/postmap.real";
    writeFile(real, "");
    if (mount("/usr/sbin/postmap", real.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    std::string script = "#!/bin/sh\ndir=" + dir + "\n";
    script += "if [ \"$1\" = -s ]; then\n  case \"$2\" in\n";
    for (const auto& [table, text] : beforeDump) {
        script += "  " + table + ")\n" + text + "\n    ;;\n";
    }
    script += "  esac\nfi\nexec " + real + " \"$@\"\n";
    const std::string wrapper = dir + "/postmap";
    writeFile(wrapper, script);
    return chmod(wrapper.c_str(), 0755) == 0 &&
           mount(wrapper.c_str(), "/usr/sbin/postmap", nullptr, MS_BIND, nullptr) == 0;
}

// Wrapper texts: the table cannot be dumped at all, or only once, as a table that became
// unreadable would.
constexpr const char* failingEveryDump =
    "    echo \"postmap: fatal: open $2: injected failure\" >&2; exit 1";
constexpr const char* failingSecondDump =
    "    mark=$dir/dumped.$(basename \"$2\")\n"
    "    if [ -e \"$mark\" ]; then\n"
    "      echo \"postmap: fatal: open $2: injected failure\" >&2; exit 1\n"
    "    fi\n"
    "    : > \"$mark\"";

// For runInBrokenHost: each listed table is dumped once, and every later dump of it fails.
inline bool withPostmapFailingSecondDumpOf(const std::vector<std::string>& tables) {
    std::vector<std::pair<std::string, std::string>> beforeDump;
    for (const std::string& table : tables) {
        beforeDump.emplace_back(table, failingSecondDump);
    }
    return withPostmapWrapper(beforeDump);
}

} // namespace mailvane_test

#endif
