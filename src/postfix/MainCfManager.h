// MainCfManager: the only way this system reads or changes Postfix's main.cf. It never parses or
// writes the file itself; every read is a "postconf -h" run and every write a "postconf -e" run,
// so Postfix's own rules for continuation lines, comments and defaults apply. On top of the two
// primitives sit edits of list-valued parameters and a filter that rewrites a comma-separated
// list element by element.
//
// Every failure is a PostfixConfigurationError carrying postconf's own diagnostics (or "unknown
// error"); the process library's and the lock's exceptions propagate unchanged. A name or value
// holding a carriage return, line feed or NUL is refused before postconf runs, so no input can add
// a parameter. Writes are made under the hashed lock on the main.cf path, and a list edit holds
// that lock from its read to the end of its write, so concurrent edits of one list all land.
// A failed write leaves main.cf as postconf left it.
#ifndef MAILVANE_POSTFIX_MAINCFMANAGER_H
#define MAILVANE_POSTFIX_MAINCFMANAGER_H

#include "common/MKLock.h"
#include "postfix/UtilsDiag.h"

#include <string>
#include <utility>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {

// Elements of a plain list: separated by runs of blanks, tabs and commas.
std::vector<std::string> splitPlainList(const std::string& value);
// Elements of a compound list (elements may hold blanks): separated by commas, each trimmed of
// white space, empty ones dropped.
std::vector<std::string> splitCompoundList(const std::string& value);
// The form in which every list is written back: elements joined with ", ".
std::string joinList(const std::vector<std::string>& elements);

// What the panel sees of mynetworks: never a list Postfix computed. current is the value in
// effect, configured whether main.cf sets it, builtin Postfix's built-in default ("postconf -d")
// and base "127.0.0.0/8", possibly followed by the host's first address. A value main.cf does not
// set, or one equal to builtin, reads as base; a value holding builtin reads as base followed by
// what comes after builtin (text in front of it is dropped); any other value is returned as it is.
std::string rewriteMynetworks(const std::string& current, bool configured,
                              const std::string& builtin, const std::string& base);
// base for rewriteMynetworks: "127.0.0.0/8", and ", <address>/32" when the first IPv4 address of
// the host is known (firstAddress not empty) and is not a loopback address.
std::string mynetworksBase(const std::string& firstAddress);

class MainCfManager {
public:
    static MainCfManager& getInstance();

    MainCfManager(const MainCfManager&) = delete;
    MainCfManager& operator=(const MainCfManager&) = delete;

    // The value with surrounding white space trimmed; useDefault asks for Postfix's built-in
    // default. A parameter Postfix only warns about reads as "".
    std::string getStringValue(const std::string& name, bool useDefault) const;
    // Sets the parameter to exactly value.
    void replaceStringValue(const std::string& name, const std::string& value);
    // Adds value to a plain list unless an element equals it.
    void appendStringValue(const std::string& name, const std::string& value);
    // Removes every element equal to element from a plain list; writes only when there was one.
    void removeListElement(const std::string& name, const std::string& element);
    // Adds the element key + " " + value to a compound list unless it is there.
    void appendCompoundStringValue(const std::string& name, const std::string& key,
                                   const std::string& value);

    // Rewrites a compound list through filter, which provides
    //   bool keep(const std::string& element)       whether an element of the list stays
    //   void append(std::vector<std::string>& list) adds its own elements at the end
    //   bool needsWrite() const                     false when main.cf need not change
    template <class Filter> void filterStringValues(const std::string& name, Filter&& filter);

    // The main.cf path, the name the write lock is taken on.
    const std::string& mainCfPath() const noexcept { return mainCf_; }

    // config_directory as main.cf gave it ("postconf -h") when the manager was made; empty when
    // that read failed and the built-in default was taken instead.
    const std::string& configDirectory() const noexcept { return configDirectory_; }

private:
    MainCfManager();

    // The postconf write itself; the caller holds the main.cf lock.
    void writeValue(const std::string& name, const std::string& value);

    std::string mainCf_;
    std::string configDirectory_;
};

// Keeps every element and appends key + " " + value when no element equals that text (trimmed).
class SingleCompoundStringValueAppender {
public:
    SingleCompoundStringValueAppender(std::string key, std::string value)
        : key_(std::move(key)), value_(std::move(value)) {}

    bool keep(const std::string& element);
    void append(std::vector<std::string>& list);
    bool needsWrite() const noexcept { return changed_; }

private:
    std::string key_;
    std::string value_;
    bool changed_ = false;
    bool found_ = false;
};

// Makes the hosts of [first, last) the only RBL checks: drops every element that contains the
// prefix anywhere and appends prefix + " " + host for every non-empty host, in order.
template <class Iterator> class SetRBLFilter {
public:
    SetRBLFilter(Iterator first, Iterator last, std::string prefix = "reject_rbl_client")
        : first_(first), last_(last), prefix_(std::move(prefix)) {}

    bool keep(const std::string& element) const {
        return element.find(prefix_) == std::string::npos;
    }
    void append(std::vector<std::string>& list) const {
        for (Iterator host = first_; host != last_; ++host) {
            const std::string& name = *host;
            if (!name.empty()) {
                list.push_back(prefix_ + " " + name);
            }
        }
    }
    bool needsWrite() const noexcept { return true; }

private:
    Iterator first_;
    Iterator last_;
    std::string prefix_;
};

template <class Filter>
void MainCfManager::filterStringValues(const std::string& name, Filter&& filter) {
    const MKLock lock(mainCf_);
    std::vector<std::string> list;
    for (const std::string& element : splitCompoundList(getStringValue(name, false))) {
        if (filter.keep(element)) {
            list.push_back(element);
        }
    }
    filter.append(list);
    if (filter.needsWrite()) {
        writeValue(name, joinList(list));
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
