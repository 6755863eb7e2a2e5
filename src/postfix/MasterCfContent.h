// master.cf in memory: the file's logical lines in order, exactly as read, and an index of its
// service entries by name and transport type. Changing an entry replaces or removes its whole
// text and leaves every other line alone, so comments, blank lines and entries this system does
// not manage are written back byte for byte; the text form adds only one newline at the end.
//
// ModuleInfo is one service entry as its fields read; moduleLine() is the line this system writes
// for a new entry. getModule() of an unknown entry throws std::out_of_range
// ("no such module " + name); nothing else here throws except for memory.
#ifndef MAILVANE_POSTFIX_MASTERCFCONTENT_H
#define MAILVANE_POSTFIX_MASTERCFCONTENT_H

#include <boost/logic/tribool.hpp>

#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {

// The transport type of a service; the values order entries of the same name.
enum class ModuleType { inet = 0, unix = 1, fifo = 2, pass = 3, unix_dgram = 4 };

// "inet", "unix", "fifo", "pass", "unix-dgram".
const char* moduleTypeName(ModuleType type) noexcept;

// One service entry. A default-constructed one has every field unset: type inet, the three flags
// indeterminate ("-"), wakeup and maxproc -1 ("-"), no command.
struct ModuleInfo {
    std::string name;
    ModuleType type = ModuleType::inet;
    boost::tribool priv = boost::indeterminate;
    boost::tribool unpriv = boost::indeterminate;
    boost::tribool chroot = boost::indeterminate;
    std::int32_t wakeup = -1;
    bool wakeupIfUsed = false; // the "?" after the wakeup time
    std::int32_t maxproc = -1;
    std::vector<std::string> command; // the command and its arguments, in order
};

// Field by field; an indeterminate flag equals only an indeterminate one.
bool operator==(const ModuleInfo& a, const ModuleInfo& b);
bool operator!=(const ModuleInfo& a, const ModuleInfo& b);
// Writes moduleLine(info).
std::ostream& operator<<(std::ostream& out, const ModuleInfo& info);

// The line of a new entry: the fields joined by single spaces (flags "y", "n" or "-", wakeup
// and maxproc "-" for -1, wakeup followed by "?" when wakeupIfUsed), then " " and each command
// word as it is, e.g. "smtp inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025".
std::string moduleLine(const ModuleInfo& info);

// What identifies an entry: ordered by name (byte-wise), then by type.
struct ModuleKey {
    std::string name;
    ModuleType type;
};
bool operator<(const ModuleKey& a, const ModuleKey& b) noexcept;

class MasterCfContent {
public:
    using Lines = std::list<std::string>;
    using Modules = std::map<ModuleKey, ModuleInfo>;

    MasterCfContent() = default;
    // The positions point into the list of lines, so a copy would point into the original.
    MasterCfContent(const MasterCfContent&) = delete;
    MasterCfContent& operator=(const MasterCfContent&) = delete;
    MasterCfContent(MasterCfContent&&) = default;
    MasterCfContent& operator=(MasterCfContent&&) = default;
    ~MasterCfContent() = default;

    bool hasModule(const std::string& name, ModuleType type) const;
    // The entry and its text as stored; std::out_of_range "no such module " + name.
    std::pair<const ModuleInfo&, const std::string&> getModule(const std::string& name,
                                                               ModuleType type) const;
    // Replaces the text of the entry with the same name and type where it stands, or appends
    // the text as a new last line; then stores info for the key.
    void addModule(ModuleInfo info, std::string text);
    // Removes the entry and its line; false, and nothing changed, when there is no such entry.
    bool removeModule(const std::string& name, ModuleType type);
    // Appends a comment line or blank line as it is.
    void appendLine(std::string text);

    const Lines& lines() const noexcept { return lines_; }
    const Modules& modules() const noexcept { return modules_; }

    // The text form: every line followed by a newline. A content without any line is written as
    // one newline, since a file of zero length cannot be read back.
    void write(std::ostream& out) const;
    std::string text() const;

private:
    Lines lines_;
    Modules modules_;
    std::map<ModuleKey, Lines::iterator> positions_;
};

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
