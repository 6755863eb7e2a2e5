// What the record filter targets share: running a filter over a table dump as the table store
// does (the dump arriving in chunks through DataStreamFilter), a plain model of the key/value
// and list splitting around an element rule, the way postmap reads a line of its source, and
// the check of a filter run against the model.
//
// The checks, for any dump:
//   - the output is the model's: every line of the dump (each line feed ends one, a last line
//     without one counts when it is not empty) is split as postmap splits a line into key (up to
//     the first white space) and value (without white space at either end); a line without
//     white space after the key, one that starts with white space or "#", one holding a NUL
//     byte, and one with an empty value are dropped; the key rule and the value rule decide and
//     change the rest, and a kept record is written as key, one blank, value and a line feed;
//   - every line written reads in postmap as a record of its own: never blank, a comment or the
//     continuation of the record before it (a first byte that is white space), never cut short
//     by a NUL byte;
//   - for a line postmap -s could have printed (a key of no white space that is not a comment, a
//     value without NUL and without leading or trailing white space), postmap reads the line
//     written as exactly the record the rules made: key and value, nothing stripped or split.
#ifndef MAILVANE_FUZZ_RECORD_FILTER_FUZZ_H
#define MAILVANE_FUZZ_RECORD_FILTER_FUZZ_H

#include "postfix/DataStreamFilter.h"

#include "fuzz_support.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mailvane_fuzz {

using Record = std::pair<std::string, std::string>;
// An element, key or value rule of a model: false drops, and the string may be changed.
using Rule = std::function<bool(std::string&)>;

// The names the filters are given, as the tables hold them: no white space, no comma, no "#".
// A few letters, enough to spell the names of the seed dumps, so that the names and the dumps'
// elements meet often.
inline const std::string domainAlphabet = "abcdefilmnoprstx.-";
inline const std::string addressAlphabet = "abcdefilmnoprstxM.-@/";

inline bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

inline bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A rule for the targets of the splitting filters: drops one word and turns another into a
// third, leaving every other string as it is.
struct WordRule {
    std::string dropped;
    std::string from;
    std::string to;
    bool operator()(std::string& s) const {
        if (s == dropped) {
            return false;
        }
        if (s == from) {
            s = to;
        }
        return true;
    }
};

inline WordRule wordRule(InputReader& in) {
    WordRule rule;
    rule.dropped = in.word(addressAlphabet, 28);
    rule.from = in.word(addressAlphabet, 28);
    rule.to = in.word(addressAlphabet, 28);
    return rule;
}

// The same rule for a model, written apart from the one the filter gets.
inline Rule wordModel(const WordRule& rule) {
    return [rule](std::string& s) {
        if (s == rule.dropped) {
            return false;
        }
        s = s == rule.from ? rule.to : s;
        return true;
    };
}

// The dump through the filter, in chunks whose sizes cycle through 1 to 16 from seed on.
template <class Filter>
std::string runFilter(const Filter& filter, const std::string& dump, std::uint8_t seed) {
    std::ostringstream out;
    std::ostringstream log; // the filters report dropped lines here
    std::streambuf* saved = std::clog.rdbuf(log.rdbuf());
    zavik::mail::postfix::database::DataStreamFilter<Filter> stream(filter, &out);
    std::size_t at = 0;
    std::size_t step = seed;
    while (at < dump.size()) {
        const std::size_t length = std::min<std::size_t>(1 + step++ % 16, dump.size() - at);
        stream.filterChunk(std::vector<char>(dump.begin() + static_cast<long>(at),
                                             dump.begin() + static_cast<long>(at + length)));
        at += length;
    }
    stream.finish();
    std::clog.rdbuf(saved);
    return out.str();
}

// The lines the stream gives a filter: every one a line feed ends, and the rest when not empty.
inline std::vector<std::string> streamLines(const std::string& dump) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = dump.find('\n'); end != std::string::npos;
         end = dump.find('\n', start)) {
        lines.push_back(dump.substr(start, end - start));
        start = end + 1;
    }
    if (start < dump.size()) {
        lines.push_back(dump.substr(start));
    }
    return lines;
}

// A value read as a list: split at commas and white space, each element through the rule, the
// kept ones joined by ", "; nothing kept is nothing.
inline std::optional<std::string> listModel(const std::string& value, const Rule& element) {
    std::vector<std::string> kept;
    std::string current;
    const auto close = [&] {
        if (!current.empty() && element(current)) {
            kept.push_back(current);
        }
        current.clear();
    };
    for (const char c : value) {
        if (c == ',' || isCSpace(c)) {
            close();
        } else {
            current += c;
        }
    }
    close();
    if (kept.empty()) {
        return std::nullopt;
    }
    std::string joined = kept.front();
    for (std::size_t i = 1; i < kept.size(); ++i) {
        joined += ", " + kept[i];
    }
    return joined;
}

// The record a key/value filter makes of a line, or nothing when it drops it.
inline std::optional<Record> keyValueModel(const std::string& line, const Rule& keyRule,
                                           const Rule& valueRule) {
    const std::string space = " \t\n\v\f\r";
    const std::size_t keyEnd = line.find_first_of(space);
    if (keyEnd == std::string::npos || keyEnd == 0 || line[0] == '#' ||
        line.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string key = line.substr(0, keyEnd);
    const std::size_t first = line.find_first_not_of(space, keyEnd);
    std::string value = first == std::string::npos ? std::string() : line.substr(first);
    value.erase(value.find_last_not_of(space) + 1);
    if (!keyRule(key) || value.empty() || !valueRule(value)) {
        return std::nullopt;
    }
    return Record{key, value};
}

// A line of postmap's source as postmap reads it: nothing for a blank line, a comment, a line
// that continues the one before it (or would, as it starts with white space), a line that a NUL
// cuts short, or one without a value; else the key up to the first white space and the value
// after it, without surrounding white space.
inline std::optional<Record> postmapReads(const std::string& line) {
    if (line.empty() || isCSpace(line[0]) || line[0] == '#' ||
        line.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::size_t keyEnd = 0;
    while (keyEnd < line.size() && !isCSpace(line[keyEnd])) {
        ++keyEnd;
    }
    std::size_t valueStart = keyEnd;
    while (valueStart < line.size() && isCSpace(line[valueStart])) {
        ++valueStart;
    }
    std::size_t valueEnd = line.size();
    while (valueEnd > valueStart && isCSpace(line[valueEnd - 1])) {
        --valueEnd;
    }
    if (valueStart == valueEnd) {
        return std::nullopt;
    }
    return Record{line.substr(0, keyEnd), line.substr(valueStart, valueEnd - valueStart)};
}

// Whether postmap -s could have printed line: postmap reads it, and as nothing but key, blanks
// or tabs, value.
inline bool isDumpLine(const std::string& line) {
    const std::optional<Record> record = postmapReads(line);
    if (!record) {
        return false;
    }
    const std::size_t between = line.size() - record->first.size() - record->second.size();
    return endsWith(line, record->second) &&
           line.find_first_not_of(" \t", record->first.size()) == record->first.size() + between;
}

// Checks a filter's output for dump against the model made of keyRule and valueRule.
inline void checkRun(const std::string& dump, const std::string& output, const Rule& keyRule,
                     const Rule& valueRule) {
    std::string expected;
    std::vector<std::optional<Record>> meant;
    std::vector<bool> fromDump;
    for (const std::string& line : streamLines(dump)) {
        const std::optional<Record> record = keyValueModel(line, keyRule, valueRule);
        if (record) {
            expected += record->first + " " + record->second + "\n";
            meant.push_back(record);
            fromDump.push_back(isDumpLine(line));
        }
    }
    require(output == expected, "the output is the model's");

    const std::vector<std::string> written = streamLines(output);
    require(written.size() == meant.size(), "one line is written for every record kept");
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::optional<Record> read = postmapReads(written[i]);
        require(read.has_value(),
                "a line written is a record of its own, not blank, a comment or a continuation");
        require(!fromDump[i] || *read == *meant[i],
                "postmap reads a record of a dump line as exactly what the rules made");
    }
}

} // namespace mailvane_fuzz

#endif
