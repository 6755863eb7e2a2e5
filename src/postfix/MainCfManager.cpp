// main.cf through postconf: reads, guarded writes and list edits. See MainCfManager.h for what
// each failure leaves behind.
#include "postfix/MainCfManager.h"

#include "common/enviroment.h"
#include "common/string.h"
#include "postfix/PostfixError.h"

#include <memory>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

const char mynetworks[] = "mynetworks";

// Trims the C locale's white space, whatever the process locale is.
std::string trimmed(const std::string& text) {
    const char* const space = " \t\n\v\f\r";
    const std::string::size_type first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// One postconf read with the given options before the name. A warning alone (an unknown
// parameter) is no failure: the output is then "".
std::string readRaw(const std::string& name, std::vector<std::string> args) {
    args.push_back(name);
    std::string value;
    const PostfixRun run = runPostfixProgram(postconfProgram, args, process::InputProducer(),
                                             process::makeStringReceiver(value));
    if (!run.succeeded()) {
        throw PostfixConfigurationError(run.message());
    }
    if (value.empty() && !checkOutput(run.errors, false)) {
        throw PostfixConfigurationError(run.errors);
    }
    return trimmed(value);
}

// The first IPv4 address the kernel lists, or "" when the list cannot be had.
std::string firstInterfaceAddress() {
    std::unique_ptr<ifaceinfo, void (*)(ifaceinfo*)> interfaces(get_ifaceinfo(nullptr),
                                                                free_ifaceinfo);
    if (!interfaces || interfaces->name[0] == '\0') {
        return std::string();
    }
    return interfaces->ip;
}

std::string readValue(const std::string& name, bool useDefault) {
    std::string value = readRaw(name, useDefault ? std::vector<std::string>{"-h", "-d"}
                                                 : std::vector<std::string>{"-h"});
    if (name != mynetworks) {
        return value;
    }
    // "postconf -n" names only what main.cf sets itself.
    const bool configured = !useDefault && !readRaw(mynetworks, {"-n"}).empty();
    const std::string builtin = configured ? readRaw(mynetworks, {"-h", "-d"}) : value;
    return rewriteMynetworks(value, configured, builtin, mynetworksBase(firstInterfaceAddress()));
}

// A line break in a name or value would make postconf write a second line into main.cf, which
// Postfix reads as a parameter of its own; a NUL would cut the argument short.
void refuseLineBreaks(const std::string& name, const std::string& value) {
    const char breaks[] = {'\r', '\n', '\0'};
    const std::string forbidden(breaks, sizeof breaks);
    if (name.find_first_of(forbidden) == std::string::npos &&
        value.find_first_of(forbidden) == std::string::npos) {
        return;
    }
    std::string shown;
    for (const char c : name) {
        shown += c == '\r'   ? std::string("\\r")
                 : c == '\n' ? std::string("\\n")
                 : c == '\0' ? std::string("\\0")
                             : std::string(1, c);
    }
    throw PostfixConfigurationError("refusing to set main.cf parameter '" + shown +
                                    "': a carriage return, line feed or NUL in its name or value");
}

} // namespace

std::vector<std::string> splitPlainList(const std::string& value) {
    return splitWords(value, " \t,");
}

std::vector<std::string> splitCompoundList(const std::string& value) {
    std::vector<std::string> elements;
    for (const std::string& piece : splitWords(value, ",")) {
        std::string element = trimmed(piece);
        if (!element.empty()) {
            elements.push_back(std::move(element));
        }
    }
    return elements;
}

std::string joinList(const std::vector<std::string>& elements) {
    std::string joined;
    for (const std::string& element : elements) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += element;
    }
    return joined;
}

std::string rewriteMynetworks(const std::string& current, bool configured,
                              const std::string& builtin, const std::string& base) {
    // Whether a value is Postfix's own computation is asked of Postfix rather than guessed from
    // its length: the computed list depends on the compatibility level and the interfaces, and a
    // list an edit wrote ("127.0.0.0/8, <network>") is often shorter than "postconf -d" shows.
    // Read as the bare base, that network would be hidden from the next edit, which would then
    // drop it or fail to remove it.
    if (!configured || current == builtin) {
        return base;
    }
    const std::string::size_type at = current.find(builtin);
    if (at == std::string::npos) {
        return current;
    }
    return base + current.substr(at + builtin.size());
}

std::string mynetworksBase(const std::string& firstAddress) {
    std::string base = "127.0.0.0/8";
    if (!firstAddress.empty() && firstAddress.compare(0, 4, "127.") != 0) {
        base += ", " + firstAddress + "/32";
    }
    return base;
}

MainCfManager::MainCfManager() {
    std::string directory;
    try {
        directory = readValue("config_directory", false);
        configDirectory_ = directory;
    } catch (const PostfixConfigurationError&) {
        directory = readValue("config_directory", true);
    }
    if (directory.empty()) {
        throw PostfixConfigurationError("unable to determine Postfix config_directory parameter");
    }
    mainCf_ = directory + "/main.cf";
}

MainCfManager& MainCfManager::getInstance() {
    // A constructor that throws leaves no instance; the next call tries again.
    static MainCfManager instance;
    return instance;
}

std::string MainCfManager::getStringValue(const std::string& name, bool useDefault) const {
    return readValue(name, useDefault);
}

void MainCfManager::writeValue(const std::string& name, const std::string& value) {
    refuseLineBreaks(name, value);
    const PostfixRun run = runPostfixProgram(postconfProgram, {"-e", name + "=" + value});
    if (!run.succeeded()) {
        throw PostfixConfigurationError(run.message());
    }
}

void MainCfManager::replaceStringValue(const std::string& name, const std::string& value) {
    refuseLineBreaks(name, value); // before the lock: a refused value waits for nobody
    const MKLock lock(mainCf_);
    writeValue(name, value);
}

void MainCfManager::appendStringValue(const std::string& name, const std::string& value) {
    const MKLock lock(mainCf_);
    const std::string current = getStringValue(name, false);
    for (const std::string& element : splitPlainList(current)) {
        if (element == value) {
            // The rewritten form only becomes what Postfix uses once it is in main.cf.
            if (name == mynetworks) {
                writeValue(name, current);
            }
            return;
        }
    }
    writeValue(name, current.empty() ? value : current + ", " + value);
}

void MainCfManager::removeListElement(const std::string& name, const std::string& element) {
    const MKLock lock(mainCf_);
    std::vector<std::string> kept;
    bool found = false;
    for (std::string& each : splitPlainList(getStringValue(name, false))) {
        if (each == element) {
            found = true;
        } else {
            kept.push_back(std::move(each));
        }
    }
    if (found) {
        writeValue(name, joinList(kept));
    }
}

void MainCfManager::appendCompoundStringValue(const std::string& name, const std::string& key,
                                              const std::string& value) {
    filterStringValues(name, SingleCompoundStringValueAppender(key, value));
}

bool SingleCompoundStringValueAppender::keep(const std::string& element) {
    if (element == trimmed(key_ + " " + value_)) {
        found_ = true;
    }
    return true;
}

void SingleCompoundStringValueAppender::append(std::vector<std::string>& list) {
    if (!found_) {
        list.push_back(key_ + " " + value_);
        changed_ = true;
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik
