// The line editor.
//
// Its files lie in directories that the mail user can write (a mail name's .qmail), so the
// target is opened with O_NOFOLLOW and must be a regular file with a single link; the
// replacement is a mkstemp sibling (never a fixed name that could be planted in advance) whose
// owner and mode are set on its descriptor before it is renamed over the target. A planted link
// at the target makes the edit fail; what the link leads to is neither read nor written nor
// re-owned. Lines are compared whole, whatever their length, and a read error fails the edit
// instead of replacing the file with what was read so far.
#include "common/file_str.h"

#include "common/SiblingTempFile.h"
#include "common/UniqueFd.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/op_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

using zavik::UniqueFd;

constexpr std::size_t kWriteChunk = 65536;

std::string withoutLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Buffers output to a descriptor; a failure shows at the put or flush that writes.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    bool put(const std::string& text) {
        pending_ += text;
        return pending_.size() < kWriteChunk || flush();
    }
    bool flush() {
        const bool ok = zavik::writeAll(fd_, pending_.data(), pending_.size());
        pending_.clear();
        return ok;
    }

private:
    int fd_;
    std::string pending_;
};

bool hasPattern(const std::string& text, const std::string& pattern, int mode) {
    switch (mode) {
    case FILE_STR_PREFIX:
        return text.compare(0, pattern.size(), pattern) == 0;
    case FILE_STR_SUFFIX:
        return text.size() >= pattern.size() &&
               text.compare(text.size() - pattern.size(), pattern.size(), pattern) == 0;
    case FILE_STR_SUBSTRING:
        return text.find(pattern) != std::string::npos;
    default:
        return false;
    }
}

bool restoreOwnerAndMode(int fd, const std::string& shown, const struct stat& st) {
    if (fchown(fd, st.st_uid, st.st_gid) < 0) {
        messlog2(0, 1, "file_str: ERROR: Unable to chown file %s: %s", shown.c_str(),
                 std::strerror(errno));
        return false;
    }
    if (fchmod(fd, st.st_mode & 07777) < 0) {
        messlog2(0, 1, "file_str: ERROR: Unable to chmod file %s: %s", shown.c_str(),
                 std::strerror(errno));
        return false;
    }
    return true;
}

// Whether the existing file ends in something other than a line feed, so that appended lines
// need one first to stay lines of their own.
bool lacksFinalLineFeed(int fd, const struct stat& st) {
    char last = '\n';
    return st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

int appendLines(const std::string& path, const std::vector<std::string>& lines, bool existed) {
    UniqueFd fd = zavik::openNoFollow(path, O_RDWR | O_APPEND | O_CREAT, 0666);
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) < 0) {
        messlog2(0, 1, "Unable to open file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::string text;
    for (const std::string& line : lines) {
        text += withoutLineFeed(line) + "\n";
    }
    if (!text.empty() && lacksFinalLineFeed(fd.get(), st)) {
        text.insert(0, 1, '\n');
    }
    if (!zavik::writeAll(fd.get(), text.data(), text.size())) {
        messlog2(0, 1, "Unable to fputs to file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    if (existed && !restoreOwnerAndMode(fd.get(), path, st)) {
        return 1;
    }
    if (fd.close() < 0) {
        messlog2(0, 1, "Unable to close file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

// Writes header, then every line of the file that keep accepts, to a sibling and renames it
// over the file. Prepending reports write errors and fails; the removals end the process, as a
// half-written replacement must never be mistaken for a result.
int rewriteFile(const std::string& path, const std::vector<std::string>& header,
                const std::function<bool(const std::string&)>& keep, bool prepending) {
    UniqueFd in = zavik::openNoFollow(path, O_RDONLY);
    struct stat st {};
    if (!in.valid() || fstat(in.get(), &st) < 0) {
        messlog2(0, 1, "Unable to open file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    zavik::SiblingTempFile tmp(path);
    if (!tmp.valid()) {
        messlog2(0, 1, "Unable to open file %s: %s\n", tmp.name().c_str(), std::strerror(errno));
        return 1;
    }
    zavik::FilePtr reader(fdopen(in.get(), "r"));
    if (!reader) {
        messlog2(0, 1, "Unable to open file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    (void)in.release(); // the stream owns it now

    LineWriter out(tmp.fd());
    const auto writeFailed = [&]() {
        if (prepending) {
            messlog2(0, 1, "Unable to fputs to file %s: %s\n", tmp.name().c_str(),
                     std::strerror(errno));
            return 1;
        }
        tmp.discard();
        messlog2(1, 1, "cannot write a line to %s", tmp.name().c_str());
        return 1;
    };

    for (const std::string& line : header) {
        if (!out.put(withoutLineFeed(line) + "\n")) {
            return writeFailed();
        }
    }
    zavik::LineBuffer buffer;
    ssize_t length;
    errno = 0;
    while ((length = buffer.read(reader.get())) >= 0) {
        const std::string line(buffer.data(), static_cast<std::size_t>(length));
        if (keep(withoutLineFeed(line)) && !out.put(line)) {
            return writeFailed();
        }
    }
    if (std::ferror(reader.get()) != 0 || errno == ENOMEM) {
        messlog2(0, 1, "Unable to read file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    if (!out.flush()) {
        return writeFailed();
    }

    if (!restoreOwnerAndMode(tmp.fd(), path, st)) {
        return 1;
    }
    if (std::fclose(reader.release()) != 0) {
        messlog2(0, 1, "Unable to close file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    if (tmp.close() < 0) {
        messlog2(0, 1, "Unable to close file %s: %s\n", tmp.name().c_str(), std::strerror(errno));
        return 1;
    }
    if (tmp.commit() < 0) {
        messlog2(0, 1, "Error while rename file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

int editLocked(const std::string& path, const std::vector<std::string>& lines, int action,
               int mode) {
    struct stat st {};
    bool existed = true;
    if (lstat(path.c_str(), &st) < 0) {
        if (errno != ENOENT) {
            messlog2(0, 1, "file_str: Unable to stat file %s: %s\n", path.c_str(),
                     std::strerror(errno));
            return 1;
        }
        existed = false;
    }

    const std::vector<std::string> none;
    if (action == FILE_STR_REMOVE) {
        if (!existed) {
            return 1;
        }
        std::vector<std::string> texts;
        texts.reserve(lines.size());
        for (const std::string& line : lines) {
            texts.push_back(withoutLineFeed(line));
        }
        return rewriteFile(
            path, none,
            [&](const std::string& text) {
                for (const std::string& given : texts) {
                    if (text == given) {
                        return false;
                    }
                }
                return true;
            },
            false);
    }
    if (action == FILE_STR_ADD && mode == FILE_STR_APPEND) {
        return appendLines(path, lines, existed);
    }
    if (action == FILE_STR_ADD && mode == FILE_STR_PREPEND) {
        return rewriteFile(
            path, lines, [](const std::string&) { return true; }, true);
    }
    if (action == FILE_STR_REMOVE_PATTERN) {
        return rewriteFile(
            path, none,
            [&](const std::string& text) {
                for (const std::string& pattern : lines) {
                    if (hasPattern(text, pattern, mode)) {
                        return false;
                    }
                }
                return true;
            },
            false);
    }
    return 0;
}

} // namespace

extern "C" {

int file_strings(const char* path, const char** lines, int action, int mode) {
    if (path == nullptr) {
        return 1;
    }
    try {
        std::vector<std::string> given;
        for (const char* const* p = lines; p != nullptr && *p != nullptr; ++p) {
            given.emplace_back(*p);
        }

        zavik::LockHandle lock(mk_lock(path, 1));
        if (!lock.locked()) {
            messlog2(0, 1, "Error occurred while locking the file %s: %s\n", path,
                     std::strerror(errno));
            return 1;
        }
        const int rc = editLocked(path, given, action, mode);
        if (lock.release() < 0) {
            messlog2(0, 1, "Error occurred while unlocking the file %s: %s\n", path,
                     std::strerror(errno));
            return 1;
        }
        return rc;
    } catch (const std::bad_alloc&) {
        messlog2(0, 1, "Allocation failed");
        return 1;
    }
}

int file_str(const char* path, const char* line, int action, int mode) {
    const char* lines[] = {line, nullptr};
    return file_strings(path, lines, action, mode);
}
}
