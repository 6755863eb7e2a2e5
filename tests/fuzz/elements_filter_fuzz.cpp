// libFuzzer target for the element filter (ElementsFilter): one element rule, taken from the first
// bytes of the input (it drops one word and turns another into a third), applied to the key and
// to every element of the value read as a list. The rest of the input is the dump. For any dump
// the output is that of the plain model, every line written is a record of its own for postmap,
// and a record of a line postmap -s could print reads back as exactly what the rule made of it
// (see record_filter_fuzz.h).
#include "postfix/ElementsFilter.h"

#include "record_filter_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace mailvane_fuzz;
using zavik::mail::postfix::database::ElementsFilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::uint8_t seed = in.byte();
    const WordRule rule = wordRule(in);
    const std::string dump = in.rest();

    const std::string output = runFilter(ElementsFilter<WordRule>(rule), dump, seed);
    const Rule element = wordModel(rule);
    checkRun(dump, output, element, [&element](std::string& value) {
        const std::optional<std::string> list = listModel(value, element);
        value = list.value_or(std::string());
        return list.has_value();
    });
    return 0;
}
