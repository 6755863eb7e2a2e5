// libFuzzer target for the Courier parameter file editor (courier_edit_file). The first bytes of
// the input make the edit list (up to four entries of distinct names, each set to a value or
// removed; names and values mostly as this system uses them, sometimes hostile), the rest is the
// file. For any file and list:
//   - an entry whose name is not a shell variable name (letters, digits and "_", not starting
//     with a digit), or whose value holds a line break or ends in a backslash (which would join
//     the next line to it), is refused and the file is left as it was;
//   - otherwise every line that does not belong to an entry's variable (an assignment of it, and
//     the lines that continue one) stays byte for byte, in its place (a last line without a line
//     feed gets one, and an empty line follows one that would go on into what is appended);
//   - read back as a shell reads NAME=value lines (a line that ends in an odd number of
//     backslashes goes on in the next one, a line whose first visible byte is "#" is a comment,
//     an assignment is a name of letters, digits and "_" at the start of a line and "="), every
//     variable set has its new value, every variable removed is unset, and every other variable
//     has the value it had before;
//   - the same edit once more leaves the file as it is.
// A violation aborts with the property that failed.
#include "mail/courier_configure.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using mailvane_fuzz::require;

namespace {

using Variables = std::map<std::string, std::string>;

struct Entry {
    std::string name;
    bool set;
    std::string value;
};

const std::string& filePath() {
    static const std::string path = mailvane_fuzz::scratchDirectory() + "/imapd";
    return path;
}

std::vector<Entry> editList(mailvane_fuzz::InputReader& in) {
    static const char* const known[] = {"RELAYCLIENT", "POPAUTH", "SHORTNAMES", "POPLOCK_TIME",
                                        "IMAPDSTART"};
    static const char* const values[] = {"", "1", "0", "300", "YES"};
    std::vector<Entry> list;
    const std::size_t count = 1 + in.byte() % 4;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t kind = in.byte();
        Entry entry;
        entry.set = (kind & 1) != 0;
        switch (kind >> 1 & 3) {
        case 0:
        case 1:
            entry.name = known[in.byte() % 5];
            break;
        case 2:
            entry.name = in.word("AB_1", 3);
            break;
        default:
            entry.name = in.word("A_ =#\n\r", 3);
            break;
        }
        entry.value = (kind >> 3 & 1) != 0 ? in.word("ab1 \\$'#\r\n", 4) : values[in.byte() % 5];
        bool repeated = false;
        for (const Entry& other : list) {
            repeated = repeated || other.name == entry.name;
        }
        if (!repeated) {
            list.push_back(entry);
        }
    }
    return list;
}

bool isNameStart(char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The end of the shell variable name at the start of text (0 when there is none).
std::size_t nameEnd(const std::string& text) {
    if (text.empty() || !isNameStart(text[0])) {
        return 0;
    }
    std::size_t end = 1;
    while (end < text.size() &&
           (isNameStart(text[end]) || (text[end] >= '0' && text[end] <= '9'))) {
        ++end;
    }
    return end;
}

bool refused(const Entry& entry) {
    return entry.name.empty() || nameEnd(entry.name) != entry.name.size() ||
           entry.value.find_first_of("\n\r") != std::string::npos ||
           (!entry.value.empty() && entry.value.back() == '\\');
}

// Whether a line (without its line feed) ends in an odd number of backslashes.
bool goesOn(const std::string& line) {
    const std::size_t last = line.find_last_not_of('\\');
    const std::size_t slashes = line.size() - (last == std::string::npos ? 0 : last + 1);
    return slashes % 2 == 1;
}

// The physical lines of text without their line feeds.
std::vector<std::string> physicalLines(const std::string& text) {
    return mailvane_fuzz::linesOf(text);
}

// What a shell makes of the NAME=value lines of text.
Variables shellReading(const std::string& text) {
    Variables variables;
    const std::vector<std::string> lines = physicalLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        const std::size_t visible = line.find_first_not_of(" \t");
        if (visible != std::string::npos && line[visible] == '#') {
            continue;
        }
        while (goesOn(line) && i + 1 < lines.size()) {
            line = line.substr(0, line.size() - 1) + lines[++i];
        }
        const std::size_t end = nameEnd(line);
        if (end != 0 && end < line.size() && line[end] == '=') {
            std::string value = line.substr(end + 1);
            if (goesOn(value)) {
                value.pop_back(); // the backslash before the end of the file
            }
            variables[line.substr(0, end)] = value;
        }
    }
    return variables;
}

// The lines of text (without line feeds) that belong to no variable of list: a line that starts
// with a listed name and "=" takes along the lines that continue it.
std::vector<std::string> otherLines(const std::string& text, const std::vector<Entry>& list) {
    std::vector<std::string> kept;
    const std::vector<std::string> lines = physicalLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool listed = false;
        for (const Entry& entry : list) {
            listed = listed || lines[i].compare(0, entry.name.size() + 1, entry.name + "=") == 0;
        }
        const std::size_t visible = lines[i].find_first_not_of(" \t");
        bool goingOn =
            (visible == std::string::npos || lines[i][visible] != '#') && goesOn(lines[i]);
        if (!listed) {
            kept.push_back(lines[i]);
        }
        while (goingOn && i + 1 < lines.size()) {
            goingOn = goesOn(lines[++i]);
            if (!listed) {
                kept.push_back(lines[i]);
            }
        }
    }
    return kept;
}

int edit(const std::vector<Entry>& list) {
    std::vector<courier_param> params;
    for (const Entry& entry : list) {
        params.push_back({entry.name.c_str(), entry.set ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE,
                          entry.value.c_str()});
    }
    params.push_back({nullptr, COURIER_PARAM_SET, nullptr});
    return courier_edit_file(filePath().c_str(), params.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mailvane_fuzz::InputReader in(data, size);
    const std::vector<Entry> list = editList(in);
    const std::string before = in.rest();
    mailvane_fuzz::writeWhole(filePath(), before);

    bool refusedList = false;
    for (const Entry& entry : list) {
        refusedList = refusedList || refused(entry);
    }
    const int result = edit(list);
    std::string after;
    require(mailvane_fuzz::readWhole(filePath(), after), "the file is there");
    if (refusedList) {
        require(result == -1 && after == before, "a refused list leaves the file as it was");
        return 0;
    }
    require(result == 0, "the edit succeeds");

    // The lines of other variables, comments and the rest, in their order, byte for byte; a
    // last one that goes on is followed by an empty line before what is appended.
    const std::vector<std::string> keptBefore = otherLines(before, list);
    std::vector<std::string> keptAfter = otherLines(after, list);
    if (keptAfter.size() == keptBefore.size() + 1 && keptAfter.back().empty() &&
        !keptBefore.empty() && goesOn(keptBefore.back())) {
        keptAfter.pop_back();
    }
    require(keptAfter == keptBefore, "every other line stays byte for byte, in its place");
    require(after.empty() || after.back() == '\n', "the file ends in a line feed");

    const Variables old = shellReading(before);
    Variables expected = old;
    for (const Entry& entry : list) {
        if (entry.set) {
            expected[entry.name] = entry.value;
        } else {
            expected.erase(entry.name);
        }
    }
    require(shellReading(after) == expected,
            "read back, the set variables have their values, the removed ones are unset and "
            "every other one is as it was");

    require(edit(list) == 0, "the edit runs again");
    std::string again;
    require(mailvane_fuzz::readWhole(filePath(), again) && again == after,
            "the same edit once more leaves the file as it is");
    return 0;
}
