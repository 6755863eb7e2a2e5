// master.cf in memory. Every entry's position is an iterator into the list of lines, which stays
// valid while other lines come and go, so a replacement keeps the entry where it stood.
#include "postfix/MasterCfContent.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

// 1 for true, 0 for false, 2 for indeterminate: comparable, unlike tribool's own ==.
int state(boost::tribool flag) noexcept {
    // Indeterminate is tested first because a tribool converts to bool as true only when it is
    // true, so `flag ? 1 : 0` alone would read indeterminate as 0.
    if (boost::indeterminate(flag)) {
        return 2;
    }
    return flag ? 1 : 0;
}

const char* flagText(boost::tribool flag) noexcept {
    // Indexed by state(), so the order must stay false, true, indeterminate: 0 gives "n", 1 gives
    // "y", 2 gives "-".
    static const char* const texts[] = {"n", "y", "-"};
    return texts[state(flag)];
}

std::string numberText(std::int32_t value) {
    // -1 is the unset value and is written "-"; any other value is written in decimal, e.g. 100
    // gives "100".
    return value == -1 ? std::string("-") : std::to_string(value);
}

} // namespace

const char* moduleTypeName(ModuleType type) noexcept {
    switch (type) {
    case ModuleType::inet:
        return "inet";
    case ModuleType::unix:
        return "unix";
    case ModuleType::fifo:
        return "fifo";
    case ModuleType::pass:
        return "pass";
    case ModuleType::unix_dgram:
        return "unix-dgram";
    }
    // The switch names all five enumerators, so this is reached only by a value that is none of
    // them.
    return "?";
}

bool operator==(const ModuleInfo& a, const ModuleInfo& b) {
    // Flags go through state() because tribool's own == yields a tribool; here two indeterminate
    // flags compare equal, and indeterminate never equals true or false.
    return a.name == b.name && a.type == b.type && state(a.priv) == state(b.priv) &&
           state(a.unpriv) == state(b.unpriv) && state(a.chroot) == state(b.chroot) &&
           a.wakeup == b.wakeup && a.wakeupIfUsed == b.wakeupIfUsed && a.maxproc == b.maxproc &&
           a.command == b.command;
}

bool operator!=(const ModuleInfo& a, const ModuleInfo& b) {
    return !(a == b);
}

std::ostream& operator<<(std::ostream& out, const ModuleInfo& info) {
    return out << moduleLine(info);
}

std::string moduleLine(const ModuleInfo& info) {
    std::string line = info.name;
    line.append(" ").append(moduleTypeName(info.type));
    for (const boost::tribool flag : {info.priv, info.unpriv, info.chroot}) {
        line.append(" ").append(flagText(flag));
    }
    line.append(" ").append(numberText(info.wakeup));
    // "?" follows only a number: with wakeup -1 the field stays "-" even when wakeupIfUsed is set,
    // while wakeup 60 with the flag gives "60?".
    if (info.wakeup != -1 && info.wakeupIfUsed) {
        line.append("?");
    }
    line.append(" ").append(numberText(info.maxproc));
    // Words are written as stored, so one word such as "-o x=y" holds a blank and appears as two
    // tokens in the line.
    for (const std::string& word : info.command) {
        line.append(" ").append(word);
    }
    return line;
}

bool operator<(const ModuleKey& a, const ModuleKey& b) noexcept {
    // The names are compared once; the type only breaks ties, by enum value, so ("smtp", inet)
    // sorts before ("smtp", unix).
    const int names = a.name.compare(b.name);
    return names < 0 || (names == 0 && a.type < b.type);
}

bool MasterCfContent::hasModule(const std::string& name, ModuleType type) const {
    return positions_.count(ModuleKey{name, type}) != 0;
}

std::pair<const ModuleInfo&, const std::string&> MasterCfContent::getModule(const std::string& name,
                                                                            ModuleType type) const {
    const ModuleKey key{name, type};
    const auto position = positions_.find(key);
    if (position == positions_.end()) {
        throw std::out_of_range("no such module " + name);
    }
    // addModule and removeModule keep positions_ and modules_ on the same keys, so at() finds the
    // key that positions_ just found.
    return {modules_.at(key), *position->second};
}

void MasterCfContent::addModule(ModuleInfo info, std::string text) {
    ModuleKey key{info.name, info.type};
    const auto position = positions_.find(key);
    if (position != positions_.end()) {
        *position->second = std::move(text);
    } else {
        lines_.push_back(std::move(text));
        // std::list iterators stay valid while other nodes are inserted or erased, so the stored
        // position keeps pointing at this line.
        positions_.emplace(key, std::prev(lines_.end()));
    }
    modules_[std::move(key)] = std::move(info);
}

bool MasterCfContent::removeModule(const std::string& name, ModuleType type) {
    const auto position = positions_.find(ModuleKey{name, type});
    if (position == positions_.end()) {
        return false;
    }
    lines_.erase(position->second);
    // modules_ is erased through position->first before position itself is erased, while that key
    // is still alive.
    modules_.erase(position->first);
    positions_.erase(position);
    return true;
}

void MasterCfContent::appendLine(std::string text) {
    lines_.push_back(std::move(text));
}

void MasterCfContent::write(std::ostream& out) const {
    if (lines_.empty()) {
        out << '\n';
    }
    for (const std::string& line : lines_) {
        out << line << '\n';
    }
}

std::string MasterCfContent::text() const {
    std::ostringstream out;
    write(out);
    return out.str();
}

} // namespace postfix
} // namespace mail
} // namespace zavik
