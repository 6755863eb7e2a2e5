// libFuzzer target for the element rename (ReplaceElementFilterRef) in both compositions the mail
// name manager runs: ElementsFilter over it (the alias table: the key and every list element
// equal to the old address become the new one) and KeyValueFilter with one for the key and one
// for the value (the mailbox table: each compared whole). A flag and the strings come from the
// first bytes of the input, the rest is the dump. For any dump:
//   - the output is the plain model's, and no record is dropped that has a key, a blank and a
//     value (in the list form, a value with an element), as the rule drops nothing;
//   - no key written, and in the list form no element written, is the old string unless the new
//     one is the same;
//   - every line written is a record of its own for postmap, and one from a line postmap -s
//     could print reads back as exactly what the model made of it (see record_filter_fuzz.h).
#include "postfix/ElementsFilter.h"
#include "postfix/KeyValueFilter.h"
#include "postfix/ReplaceElementFilterRef.h"

#include "record_filter_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace mailvane_fuzz;
using zavik::mail::postfix::database::ElementsFilter;
using zavik::mail::postfix::database::KeyValueFilter;
using Replace = zavik::mail::postfix::database::ReplaceElementFilterRef;

namespace {

Rule replaceModel(const std::string& from, const std::string& to) {
    return [&from, &to](std::string& s) {
        if (s == from) {
            s = to;
        }
        return true;
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::uint8_t seed = in.byte();
    const bool asList = in.flag();
    const std::string oldKey = in.word(addressAlphabet, 20);
    const std::string newKey = in.word(addressAlphabet, 20);
    const std::string oldValue = in.word(addressAlphabet, 28);
    const std::string newValue = in.word(addressAlphabet, 28);
    const std::string dump = in.rest();

    std::string output;
    if (asList) {
        output = runFilter(ElementsFilter<Replace>(Replace(oldKey, newKey)), dump, seed);
        const Rule element = replaceModel(oldKey, newKey);
        checkRun(dump, output, element, [&element](std::string& value) {
            const std::optional<std::string> list = listModel(value, element);
            value = list.value_or(std::string());
            return list.has_value();
        });
    } else {
        output = runFilter(
            KeyValueFilter<Replace, Replace>(Replace(oldKey, newKey), Replace(oldValue, newValue)),
            dump, seed);
        checkRun(dump, output, replaceModel(oldKey, newKey), replaceModel(oldValue, newValue));
    }

    // The lines that are records at all: a list value also needs an element.
    const Rule keep = [](std::string&) { return true; };
    const Rule keepValue = [&](std::string& value) { return !asList || listModel(value, keep); };
    std::size_t records = 0;
    for (const std::string& line : streamLines(dump)) {
        records += keyValueModel(line, keep, keepValue).has_value();
    }
    require(streamLines(output).size() == records,
            "every line with a key and a value is kept as a record");
    for (const std::string& line : streamLines(output)) {
        const std::size_t blank = line.find(' ');
        require(oldKey == newKey || line.substr(0, blank) != oldKey,
                "no key written is the old string");
        if (asList) {
            const Rule notOld = [&](std::string& element) {
                require(oldKey == newKey || element != oldKey,
                        "no element written is the old string");
                return true;
            };
            (void)listModel(line.substr(blank + 1), notOld);
        }
    }
    return 0;
}
