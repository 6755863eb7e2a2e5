// libFuzzer target for the list filter (ValueListFilter) on its own: every line of the input
// after the first bytes is a value, the element rule comes from those bytes (it drops one word
// and turns another into a third). For any input:
//   - a value is kept exactly when an element survives the rule, and then becomes the surviving
//     elements, changed by the rule, joined by ", " (the plain model);
//   - a value written is never empty, has no white space at either end that postmap would strip,
//     holds no line break, and goes through the filter with a rule that keeps everything
//     unchanged; unless it holds a NUL byte (which only the input can bring, and postmap -s
//     never prints), postmap reads it as it is.
#include "postfix/ValueListFilter.h"

#include "record_filter_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace mailvane_fuzz;
using zavik::mail::postfix::database::ValueListFilter;

namespace {

struct KeepAll {
    bool operator()(std::string&) const { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::uint8_t seed = in.byte();
    const WordRule rule = wordRule(in);
    const std::string values = in.rest();

    const std::string output = runFilter(ValueListFilter<WordRule>(rule), values, seed);
    const Rule element = wordModel(rule);
    std::string expected;
    for (const std::string& value : streamLines(values)) {
        if (const std::optional<std::string> list = listModel(value, element)) {
            expected += *list + "\n";
        }
    }
    require(output == expected, "the output is the model's");

    const ValueListFilter<KeepAll> unchanged{KeepAll()};
    for (const std::string& value : streamLines(output)) {
        require(!value.empty() && !isCSpace(value.front()) && !isCSpace(value.back()),
                "a value written has no white space at either end");
        require(value.find_first_of("\r\n") == std::string::npos,
                "a value written holds no line break");
        std::string again = value;
        require(unchanged(again) && again == value, "a value written is a list as it stands");
        // A NUL byte can only come from the input, which postmap -s never prints.
        const std::optional<Record> read = postmapReads("key " + value);
        require(value.find('\0') != std::string::npos || (read && read->second == value),
                "postmap reads a value written as it is");
    }
    return 0;
}
