// libFuzzer target for the key/value record filter (KeyValueFilter) over a table dump, with a
// key rule and a value rule taken from the first bytes of the input (each drops one word and
// turns another into a third). The rest of the input is the dump. For any dump the output is
// that of the plain model, every line written is a record of its own for postmap, and a record
// of a line postmap -s could print reads back as exactly what the rules made of it (see
// record_filter_fuzz.h).
#include "postfix/KeyValueFilter.h"

#include "record_filter_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace mailvane_fuzz;
using zavik::mail::postfix::database::KeyValueFilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::uint8_t seed = in.byte();
    const WordRule keyRule = wordRule(in);
    const WordRule valueRule = wordRule(in);
    const std::string dump = in.rest();

    const std::string output =
        runFilter(KeyValueFilter<WordRule, WordRule>(keyRule, valueRule), dump, seed);
    checkRun(dump, output, wordModel(keyRule), wordModel(valueRule));
    return 0;
}
