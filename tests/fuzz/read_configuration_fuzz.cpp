// libFuzzer target for the reader of the runtime configuration's NAME VALUE format. The input is
// the file. For any input:
//   - the settings read are those of a plain reading of the format: per line (up to a NUL byte,
//     which ends the C string the reader sees), after leading white space a name of letters,
//     digits and "_", white space, then a value up to a "#" or the end with its trailing white
//     space cut; a line that is empty, starts with "#" (a comment) or has no value sets
//     nothing, and the later of two settings of a name wins;
//   - every name is found by lookup with its value, the pairs are in name order, and a name
//     that was not set is not found;
//   - writing the settings as NAME VALUE lines and reading them gives the same settings;
//   - reading the file a second time into the same configuration changes nothing.
// A violation aborts with the property that failed.
#include "common/read_configuration.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

using mailvane_fuzz::require;

namespace {

using Settings = std::map<std::string, std::string>;

bool isSpace(char c) {
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

bool isNameByte(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The plain reading of one line into settings.
void readLine(std::string line, Settings& settings) {
    line = line.substr(0, line.find('\0'));
    std::size_t at = 0;
    while (at < line.size() && isSpace(line[at])) {
        ++at;
    }
    const std::size_t nameStart = at;
    while (at < line.size() && isNameByte(line[at])) {
        ++at;
    }
    const std::string name = line.substr(nameStart, at - nameStart);
    if (name.empty() || at == line.size() || !isSpace(line[at])) {
        return;
    }
    while (at < line.size() && isSpace(line[at])) {
        ++at;
    }
    std::string value = line.substr(at);
    value = value.substr(0, value.find('#'));
    while (!value.empty() && isSpace(value.back())) {
        value.pop_back();
    }
    if (!value.empty()) {
        settings[name] = value;
    }
}

Settings plainReading(const std::string& text) {
    Settings settings;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        readLine(text.substr(start, stop - start), settings);
        start = stop;
    }
    return settings;
}

const std::string& inputPath() {
    static const std::string path = mailvane_fuzz::scratchDirectory() + "/vop.conf";
    return path;
}

// The settings the reader keeps in conf, checked for order and lookup on the way.
Settings settingsOf(const conf_r& conf) {
    require(conf.sorted == 1, "a read configuration is sorted");
    Settings settings;
    const char* previous = nullptr;
    for (const auto& pair : conf.pairs) {
        require(previous == nullptr || std::strcmp(previous, pair->name.c_str()) < 0,
                "the pairs are in name order, each name once");
        previous = pair->name.c_str();
        const char* found = conf_get_r(pair->name.c_str(), &conf);
        require(found != nullptr && found == pair->value, "a name is found with its value");
        settings[pair->name] = pair->value;
    }
    return settings;
}

Settings readFile(const std::string& text, ConfPtr& conf) {
    mailvane_fuzz::writeWhole(inputPath(), text);
    require(conf_read_file_r(inputPath().c_str(), conf.get()) == 0, "the file reads");
    return settingsOf(*conf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    ConfPtr conf(conf_new_r());
    require(conf != nullptr, "a configuration is made");
    const Settings read = readFile(input, conf);
    const Settings expected = plainReading(input);
    require(read == expected, "the settings are those of the plain reading");

    for (const auto& setting : read) {
        const std::string other = setting.first + "_";
        require(conf_get_r(other.c_str(), conf.get()) == nullptr || read.count(other) != 0,
                "a name that was not set is not found");
    }
    require(conf_get_r("", conf.get()) == nullptr, "the empty name is never set");

    std::string written;
    for (const auto& setting : read) {
        written += setting.first + " " + setting.second + "\n";
    }
    ConfPtr again(conf_new_r());
    require(readFile(written, again) == read, "the settings written as lines read the same");

    require(readFile(input, conf) == read, "reading the file again changes nothing");
    return 0;
}
