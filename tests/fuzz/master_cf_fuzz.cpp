// libFuzzer target for the master.cf grammar and content. For any input the parse either fails
// or:
//   - the lines the grammar matched, joined by the newlines between them, are the input again;
//   - the content's text form is those lines with each repeated entry (same name and type) at
//     the place of its first occurrence with the text of its last, every line followed by a
//     newline, which for an input without repeated entries is the input plus one newline;
//   - its entries are the fields of the last occurrence of each key;
//   - the text form parses again to the same lines (plus the one empty line its final newline
//     adds) and the same entries;
//   - the line this system writes for each entry reads back as that entry;
//   - reading the input from a file through the memory-mapped iterator gives the same result
//     (a file of zero length is refused as unopenable).
// A violation aborts with the property that failed.
#include "postfix/MasterCfContent.h"
#include "postfix/ModuleManager.h"
#include "postfix/PostfixError.h"
#include "postfix/master_cf_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace zavik::mail::postfix;
using mailvane_test::MatchedLine;
using mailvane_test::parseText;
using mailvane_test::RecordingContent;

namespace {

void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "master_cf_fuzz: violated: %s\n", property);
        std::abort();
    }
}

// A file that always holds the current input, named through /proc so the mapping iterator
// opens it as it opens master.cf.
const std::string& inputFile() {
    static const std::string path = [] {
        const int fd = memfd_create("master.cf", 0);
        require(fd >= 0, "memfd_create works");
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void checkFileRead(const std::string& input, bool parsed, const MasterCfContent& content) {
    const int fd = std::stoi(inputFile().substr(std::string("/proc/self/fd/").size()));
    require(ftruncate(fd, 0) == 0 &&
                pwrite(fd, input.data(), input.size(), 0) == static_cast<ssize_t>(input.size()),
            "the input file is written");
    std::unique_ptr<MasterCfContent> read;
    std::string error;
    try {
        read = ModuleManager::loadMasterCf(inputFile());
    } catch (const PostfixConfigurationError& e) {
        error = e.what();
    }
    if (input.empty()) {
        require(error == "unable to open " + inputFile(), "an empty file is refused as unopenable");
    } else if (!parsed) {
        require(error == "unable to parse " + inputFile(), "the file is refused as unparseable");
    } else {
        require(read && read->text() == content.text(), "the file reads as the memory does");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    MasterCfContent content;
    RecordingContent recorded;
    const bool parsed = parseText(input, content);
    require(parseText(input, recorded) == parsed, "both contents see the same parse");
    checkFileRead(input, parsed, content);
    if (!parsed) {
        return 0;
    }

    require(mailvane_test::joined(recorded.matched) == input, "the lines are the input again");

    // The merge, done the plain way.
    std::vector<std::string> lines;
    std::map<ModuleKey, std::size_t> places;
    std::map<ModuleKey, ModuleInfo> entries;
    std::size_t matchedEntries = 0;
    for (const MatchedLine& line : recorded.matched) {
        if (!line.entry) {
            lines.push_back(line.text);
            continue;
        }
        ++matchedEntries;
        const ModuleKey key{line.info.name, line.info.type};
        const auto place = places.find(key);
        if (place == places.end()) {
            places.emplace(key, lines.size());
            lines.push_back(line.text);
        } else {
            lines[place->second] = line.text;
        }
        entries[key] = line.info;
    }
    std::string expected;
    for (const std::string& line : lines) {
        expected += line + "\n";
    }
    const std::string text = content.text();
    require(text == expected, "the text form is the merged lines");
    require(places.size() != matchedEntries || text == input + "\n",
            "without repeated entries the text form is the input plus a newline");
    require(content.modules().size() == entries.size(), "one entry per key");
    for (const auto& entry : entries) {
        require(content.hasModule(entry.first.name, entry.first.type), "every key is there");
        require(content.getModule(entry.first.name, entry.first.type).first == entry.second,
                "each entry has the fields of its last occurrence");
    }

    MasterCfContent again;
    require(parseText(text, again), "the text form parses");
    std::vector<std::string> expectedLines(content.lines().begin(), content.lines().end());
    expectedLines.emplace_back();
    require(std::vector<std::string>(again.lines().begin(), again.lines().end()) == expectedLines,
            "the text form reads as the same lines plus one empty line");
    require(again.modules().size() == content.modules().size(), "the same number of entries");
    std::string written;
    for (const auto& entry : content.modules()) {
        require(again.hasModule(entry.first.name, entry.first.type) &&
                    again.getModule(entry.first.name, entry.first.type).first == entry.second,
                "the text form reads as the same entries");
        written += moduleLine(entry.second) + "\n";
    }
    MasterCfContent fromLines;
    require(parseText(written, fromLines) && fromLines.modules().size() == content.modules().size(),
            "the lines written for the entries parse");
    for (const auto& entry : content.modules()) {
        require(fromLines.getModule(entry.first.name, entry.first.type).first == entry.second,
                "the line written for an entry reads as that entry");
    }
    return 0;
}
