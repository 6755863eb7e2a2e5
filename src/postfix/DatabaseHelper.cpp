// The lookup-table store over postmap. See DatabaseHelper.h for what each operation promises.
//
// The table directory belongs to the postfix user, who could plant a symbolic or hard link at a
// table's source path. Root therefore never opens a fixed name there: a rebuild's source is a
// mkstemp sibling (O_EXCL), and the table postmap builds from it is opened without following a
// link before it is renamed over the table.
#include "postfix/DatabaseHelper.h"

#include "common/MKLock.h"
#include "common/SiblingTempFile.h"
#include "common/UniqueFd.h"
#include "common/libfile.h"
#include "common/path_component.h"
#include "postfix/DataStreamFilter.h"
#include "postfix/PostfixError.h"
#include "postfix/UtilsDiag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <streambuf>
#include <string_view>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
bool isLineBreakOrNul(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

// Why postmap would not read key as exactly this key; nullptr when it would.
const char* keyProblem(std::string_view key) {
    if (key.empty()) {
        return "the key is empty";
    }
    if (key[0] == '#') {
        return "a key starting with \"#\" is read as a comment";
    }
    for (const char c : key) {
        if (isBlank(c)) {
            return "a key must not contain blanks or tabs";
        }
        if (isLineBreakOrNul(c)) {
            return "a key must not contain CR, LF or NUL";
        }
    }
    if (!isValidUtf8(key)) {
        return "the key is not valid UTF-8";
    }
    return nullptr;
}

const char* valueProblem(std::string_view value) {
    if (value.empty()) {
        return "the value is empty";
    }
    for (const char c : value) {
        if (isLineBreakOrNul(c)) {
            return "a value must not contain CR, LF or NUL";
        }
    }
    if (!isValidUtf8(value)) {
        return "the value is not valid UTF-8";
    }
    return nullptr;
}

// A line as postmap reads it: the key up to the first blank or tab, the value after the blanks
// that follow it, up to the trailing blanks.
const char* recordLineProblem(std::string_view line) {
    std::size_t keyEnd = 0;
    while (keyEnd < line.size() && !isBlank(line[keyEnd])) {
        ++keyEnd;
    }
    if (keyEnd == line.size()) {
        return "a record needs a key and a value";
    }
    if (const char* problem = keyProblem(line.substr(0, keyEnd))) {
        return problem;
    }
    std::size_t valueStart = keyEnd;
    while (valueStart < line.size() && isBlank(line[valueStart])) {
        ++valueStart;
    }
    std::size_t valueEnd = line.size();
    while (valueEnd > valueStart && isBlank(line[valueEnd - 1])) {
        --valueEnd;
    }
    return valueProblem(line.substr(valueStart, valueEnd - valueStart));
}

// Whether no byte has its high bit set, a word at a time.
bool isAscii(const char* data, std::size_t size) {
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + sizeof bits <= size; i += sizeof bits) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        bits |= word;
    }
    for (; i < size; ++i) {
        bits |= static_cast<unsigned char>(data[i]);
    }
    return (bits & 0x8080808080808080ULL) == 0;
}

// The same verdict with word-wise scans, fast enough for the millions of lines of a filter run;
// the reason is looked for only when a line fails.
bool isRecordLine(std::string_view line) {
    const char* const data = line.data();
    const std::size_t size = line.size();
    if (size == 0 || isBlank(data[0]) || data[0] == '#' || std::memchr(data, '\n', size) ||
        std::memchr(data, '\r', size) || std::memchr(data, '\0', size)) {
        return false;
    }
    const void* tab = std::memchr(data, '\t', size);
    const void* space = std::memchr(data, ' ', tab ? static_cast<const char*>(tab) - data : size);
    const char* blank = static_cast<const char*>(space ? space : tab);
    if (blank == nullptr) {
        return false;
    }
    std::size_t pos = static_cast<std::size_t>(blank - data);
    while (pos < size && isBlank(data[pos])) {
        ++pos;
    }
    return pos < size && (isAscii(data, size) || isValidUtf8(line));
}

// Control characters shown escaped, so a refused text cannot break the message's line.
std::string shown(const std::string& text) {
    return "\"" + escapedControls(text) + "\"";
}

[[noreturn]] void refuse(const std::string& table, const std::string& what, const std::string& text,
                         const char* problem) {
    throw PostfixDatabaseError(table + ": refusing " + what + " " + shown(text) + ": " + problem);
}

// The indexed file of a table is its source path with this suffix (the hash and btree types);
// while postmap builds one, the database library may keep a file of the indexed file's name
// with this prefix beside it.
constexpr const char* tableSuffix = ".db";
constexpr const char* builderPrefix = "__db.";

// "hash:" of "hash:/path", nothing for a bare path.
std::string tableType(const std::string& table) {
    const std::string::size_type colon = table.find(':');
    return colon == std::string::npos ? std::string() : table.substr(0, colon + 1);
}

// An output buffer over a descriptor that remembers the first failed write, so the owner can
// report why the file is incomplete.
class FdOutBuf : public std::streambuf {
public:
    static constexpr std::size_t bufferSize = 65536;

    FdOutBuf() : buffer_(bufferSize) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

    void attach(int fd) noexcept { fd_ = fd; }
    int error() const noexcept { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        if (error_ != 0) {
            return false;
        }
        if (size != 0 && !writeAll(fd_, buffer_.data(), size)) {
            error_ = errno;
            return false;
        }
        return true;
    }

    int fd_ = -1;
    std::vector<char> buffer_;
    int error_ = 0;
};

// The source of one rebuild: a fresh sibling of the table's source path, "<source>.<pid>.XXXXXX"
// made by mkstemp, removed again when the object goes, whatever happened in between. What a
// killed rebuild left (the source and the table postmap built from it) is removed by the next
// one.
class SourceFile {
public:
    explicit SourceFile(const std::string& source)
        : file_(source, SiblingTempFile::Derived{builderPrefix, tableSuffix}) {
        // A table postmap builds takes its source's mode: 0644, as tables always had.
        if (!file_.valid() || ::fchmod(file_.fd(), 0644) < 0) {
            fail(source, "unable to create", errno);
        }
        buf_.attach(file_.fd());
        stream_.rdbuf(&buf_);
    }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile() { stream_.rdbuf(nullptr); }

    std::ostream& stream() noexcept { return stream_; }
    const std::string& path() const noexcept { return file_.name(); }

    // Removes the file once the table is built from it, before the table is put in place: a
    // rebuild stopped after this point has nothing of its source left.
    void remove() {
        if (file_.remove() < 0) {
            fail(file_.name(), "unable to remove", errno);
        }
    }

    // Writes out what is buffered, makes it durable and closes the file; a file that is not
    // complete on disk is an error naming the path.
    void close() {
        stream_.flush();
        int error = buf_.error();
        if (error == 0 && !stream_) {
            error = EIO;
        }
        if (file_.close() < 0 && error == 0) {
            error = errno;
        }
        if (error != 0) {
            fail(file_.name(), "unable to write", error);
        }
    }

private:
    [[noreturn]] static void fail(const std::string& path, const char* what, int error) {
        throw PostfixDatabaseError(std::string(what) + " the table source file " + path + ": " +
                                   std::strerror(error) + "; the table was not rebuilt");
    }

    SiblingTempFile file_;
    FdOutBuf buf_;
    std::ostream stream_{nullptr};
};

// The indexed file postmap built from a rebuild's source, put in place of the table by one
// rename, with the owner and mode the table had. Until then the table stays whole and readable
// (a lookup never waits for the rebuild); the file is removed unless it was put in place.
class BuiltTable {
public:
    explicit BuiltTable(const std::string& sourcePath)
        : path_(sourcePath + tableSuffix), builderFile_(builderFileOf(path_)) {}
    BuiltTable(const BuiltTable&) = delete;
    BuiltTable& operator=(const BuiltTable&) = delete;
    ~BuiltTable() {
        const int saved = errno;
        if (!placed_) {
            (void)::unlink(path_.c_str());
        }
        (void)::unlink(builderFile_.c_str());
        errno = saved;
    }

    void replace(const std::string& table) {
        const std::string target = table + tableSuffix;
        const UniqueFd fd(retryOnEintr(
            [&] { return ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); }));
        struct stat old {};
        const bool hadTable = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        if (!fd.valid() || ::fsync(fd.get()) < 0 ||
            (hadTable && (::fchown(fd.get(), old.st_uid, old.st_gid) < 0 ||
                          ::fchmod(fd.get(), old.st_mode & 07777) < 0)) ||
            ::rename(path_.c_str(), target.c_str()) < 0) {
            throw PostfixDatabaseError("unable to put the rebuilt table " + path_ +
                                       " in place of " + target + ": " + std::strerror(errno) +
                                       "; the table was not rebuilt");
        }
        placed_ = true;
    }

private:
    static std::string builderFileOf(const std::string& path) {
        const std::string::size_type slash = path.rfind('/');
        return path.substr(0, slash + 1) + builderPrefix + path.substr(slash + 1);
    }

    std::string path_;
    std::string builderFile_;
    bool placed_ = false;
};

PostfixRun runPostmap(const std::vector<std::string>& args,
                      const process::InputProducer& input = process::InputProducer(),
                      const process::OutputReceiver& output = process::OutputReceiver()) {
    return runPostfixProgram(postmapProgram, args, input, output);
}

void requireSuccess(const PostfixRun& run) {
    if (!run.succeeded()) {
        throw PostfixConfigurationError(run.message());
    }
}

// Builds the table anew from a closed source file beside it, removes the source and puts the
// table in place. flags are postmap's options before the table.
void buildFrom(const std::string& table, SourceFile& file, const std::vector<std::string>& flags) {
    BuiltTable built(file.path());
    std::vector<std::string> args(flags);
    args.push_back(tableType(table) + file.path());
    requireSuccess(runPostmap(args));
    file.remove();
    built.replace(DatabaseHelper::sourcePath(table));
}

// postmap -d exits non-zero also when a key was not there; only an error line, or a death by
// signal, is a failure.
void requireRemoval(const PostfixRun& run) {
    if (run.succeeded()) {
        return;
    }
    if (run.killed() || !checkOutput(run.errors, false)) {
        throw PostfixDatabaseError(run.errors);
    }
}

} // namespace

void DatabaseHelper::checkKey(const std::string& table, const std::string& key) {
    if (const char* problem = keyProblem(key)) {
        refuse(table, "key", key, problem);
    }
}

void DatabaseHelper::checkRecord(const std::string& table, const std::string& key,
                                 const std::string& value) {
    checkKey(table, key);
    if (const char* problem = valueProblem(value)) {
        refuse(table, "the value of key " + shown(key) + ",", value, problem);
    }
}

std::string DatabaseHelper::sourcePath(const std::string& table) {
    const std::string::size_type colon = table.find(':');
    return colon == std::string::npos ? table : table.substr(colon + 1);
}

void DatabaseHelper::addRecord(const std::string& table, const std::string& key,
                               const std::string& value) {
    const std::pair<std::string, std::string> record(key, value);
    addRecords(table, &record, &record + 1);
}

void DatabaseHelper::createEmptyTable(const std::string& table) {
    const std::string source = sourcePath(table);
    MKLock lock(source);
    struct stat st {};
    // Only a table known to be missing is built: one that cannot be looked at is left alone.
    if (::lstat((source + ".db").c_str(), &st) == 0 || errno != ENOENT) {
        return;
    }
    SourceFile file(source);
    file.close();
    buildFrom(table, file, {"-r"});
}

void DatabaseHelper::removeRecord(const std::string& table, const std::string& key) {
    checkKey(table, key);
    if (key == "-") {
        // As an argument, "-" would make postmap read the keys from standard input.
        const std::string keys[] = {key};
        removeRecords(table, std::begin(keys), std::end(keys));
        return;
    }
    MKLock lock(sourcePath(table));
    requireRemoval(runPostmap({"-d", key, table}));
}

bool DatabaseHelper::hasKey(const std::string& table, const std::string& key) {
    return lookup(table, {key}).count(key) != 0;
}

std::map<std::string, std::string> DatabaseHelper::lookup(const std::string& table,
                                                          const std::vector<std::string>& keys) {
    std::map<std::string, std::string> found;
    if (keys.empty()) {
        return found;
    }
    for (const std::string& key : keys) {
        checkKey(table, key);
    }
    std::string output;
    const PostfixRun run = runPostmap(
        {"-q", "-", table},
        [current = keys.begin(), last = keys.end()](std::vector<char>& buffer) mutable {
            return printKey(buffer, current, last);
        },
        process::makeStringReceiver(output));
    // postmap -q - exits 1 without a word when it found none of the keys.
    const bool noneFound = !run.killed() && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1 &&
                           checkOutput(run.errors, false);
    if (!run.succeeded() && !noneFound) {
        throw PostfixDatabaseError(run.message());
    }
    // One line per key found: the key as it was asked for, a tab, the value.
    std::string::size_type start = 0;
    while (start < output.size()) {
        std::string::size_type end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string::size_type tab = output.find('\t', start);
        if (tab != std::string::npos && tab < end) {
            found.emplace(output.substr(start, tab - start), output.substr(tab + 1, end - tab - 1));
        }
        start = end + 1;
    }
    return found;
}

void DatabaseHelper::runAdd(const std::string& table, const process::InputProducer& records) {
    MKLock lock(sourcePath(table));
    requireSuccess(runPostmap({"-r", "-i", table}, records));
}

void DatabaseHelper::runRemove(const std::string& table, const process::InputProducer& keys) {
    MKLock lock(sourcePath(table));
    requireRemoval(runPostmap({"-d", "-", table}, keys));
}

void DatabaseHelper::rebuild(const std::string& table, const RecordWriter& writeRecords) {
    const std::string source = sourcePath(table);
    MKLock lock(source);
    SourceFile file(source);
    writeRecords(file.stream());
    file.close();
    buildFrom(table, file, {"-r"});
}

void DatabaseHelper::scanRecords(
    const std::string& table,
    const std::function<void(const std::string& key, const std::string& value)>& each) {
    // A dump line is the key, blanks, the value; the filter keeps nothing, so no output is used.
    auto split = [&each](std::string& line) {
        const std::string::size_type keyEnd = line.find_first_of(" \t");
        if (keyEnd == std::string::npos) {
            return false;
        }
        const std::string::size_type valueStart = line.find_first_not_of(" \t", keyEnd);
        each(line.substr(0, keyEnd),
             valueStart == std::string::npos ? std::string() : line.substr(valueStart));
        return false;
    };
    database::DataStreamFilter<decltype(split)> stream(split, nullptr);
    requireSuccess(
        runPostmap({"-s", table}, process::InputProducer(),
                   [&stream](const std::vector<char>& chunk) { stream.filterChunk(chunk); }));
    stream.finish();
}

void DatabaseHelper::filterTable(const std::string& table, const LineFilter& filter) {
    const std::string source = sourcePath(table);
    std::optional<std::string> refused;
    // A kept line goes to postmap as it stands, so it must still read as the record it is.
    auto checked = [&filter, &refused](std::string& line) {
        if (refused || !filter(line)) {
            return false;
        }
        if (!isRecordLine(line)) {
            refused = line;
            return false;
        }
        return true;
    };

    MKLock lock(source);
    SourceFile file(source);
    database::DataStreamFilter<decltype(checked)> stream(checked, &file.stream());
    requireSuccess(
        runPostmap({"-s", table}, process::InputProducer(),
                   [&stream](const std::vector<char>& chunk) { stream.filterChunk(chunk); }));
    stream.finish();
    if (refused) {
        const char* problem = recordLineProblem(*refused);
        throw PostfixDatabaseError(
            table + ": the filter produced the invalid record " + shown(*refused) + " (" +
            (problem != nullptr ? problem : "not a record") + "); the table was not rebuilt");
    }
    file.close();
    buildFrom(table, file, {});
}

} // namespace postfix
} // namespace mail
} // namespace zavik
