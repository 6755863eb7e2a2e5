// libFuzzer target for the move of elements from one mail domain to another: ElementsFilter over
// ReplaceDomainPart, as a domain or alias rename runs it over the alias table, with both names
// and whether subdomains move too taken from the first bytes of the input. The rest of the input
// is the dump. For any dump:
//   - the output is the plain model's: the key and every element of a value that is the old
//     domain becomes the new one, one that ends in "@old" (with subdomains also ".old") gets
//     "new" in place of that ending, every other one stays, and the list is written again
//     joined by ", ";
//   - no record is dropped that has a key and a value with an element, as the rule drops nothing;
//   - every line written is a record of its own for postmap, and one from a line postmap -s
//     could print reads back as exactly what the model made of it (see record_filter_fuzz.h).
#include "postfix/ElementsFilter.h"
#include "postfix/ReplaceDomainPart.h"

#include "record_filter_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace mailvane_fuzz;
using zavik::mail::postfix::database::ElementsFilter;
using zavik::mail::postfix::database::ReplaceDomainPart;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::uint8_t seed = in.byte();
    const bool withSubdomains = in.flag();
    const std::string oldDomain = in.word(domainAlphabet, 12);
    const std::string newDomain = in.word(domainAlphabet, 12);
    const std::string dump = in.rest();

    const std::string output = runFilter(
        ElementsFilter<ReplaceDomainPart>(ReplaceDomainPart(oldDomain, newDomain, withSubdomains)),
        dump, seed);
    const Rule move = [&](std::string& element) {
        if (element == oldDomain) {
            element = newDomain;
        } else if (endsWith(element, "@" + oldDomain) ||
                   (withSubdomains && endsWith(element, "." + oldDomain))) {
            element = element.substr(0, element.size() - oldDomain.size()) + newDomain;
        }
        return true;
    };
    checkRun(dump, output, move, [&move](std::string& value) {
        const std::optional<std::string> list = listModel(value, move);
        value = list.value_or(std::string());
        return list.has_value();
    });

    // The lines that are records at all, with an element in the value.
    const Rule keep = [](std::string&) { return true; };
    const Rule keepList = [&keep](std::string& value) {
        return listModel(value, keep).has_value();
    };
    std::size_t records = 0;
    for (const std::string& line : streamLines(dump)) {
        records += keyValueModel(line, keep, keepList).has_value();
    }
    require(streamLines(output).size() == records,
            "every line with a key and a value is kept as a record");
    return 0;
}
