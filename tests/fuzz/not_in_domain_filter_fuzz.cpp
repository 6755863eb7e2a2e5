// libFuzzer target for the removal of a mail domain from a table: ElementsFilter over
// NotInDomainFilter, as the domain manager runs it, with the domain and whether its subdomains
// go too taken from the first bytes of the input. The rest of the input is the dump. For any dump:
//   - the output is the plain model's: a record goes when its key belongs to the domain (the
//     domain itself, "x@domain", and with subdomains "x.domain"), an element of its value goes
//     when it belongs, and a record whose value loses every element goes;
//   - no key and no element of a value written belongs to the domain;
//   - every line written is a record of its own for postmap, and one from a line postmap -s
//     could print reads back as exactly what the model made of it (see record_filter_fuzz.h).
#include "postfix/ElementsFilter.h"
#include "postfix/NotInDomainFilter.h"

#include "record_filter_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace mailvane_fuzz;
using zavik::mail::postfix::database::ElementsFilter;
using zavik::mail::postfix::database::NotInDomainFilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::uint8_t seed = in.byte();
    const bool withSubdomains = in.flag();
    const std::string domain = in.word(domainAlphabet, 12);
    const std::string dump = in.rest();

    const std::string output = runFilter(
        ElementsFilter<NotInDomainFilter>(NotInDomainFilter(domain, withSubdomains)), dump, seed);
    const auto belongs = [&](const std::string& element) {
        return element == domain || endsWith(element, "@" + domain) ||
               (withSubdomains && endsWith(element, "." + domain));
    };
    const Rule keep = [&](std::string& element) { return !belongs(element); };
    checkRun(dump, output, keep, [&keep](std::string& value) {
        const std::optional<std::string> list = listModel(value, keep);
        value = list.value_or(std::string());
        return list.has_value();
    });

    for (const std::string& line : streamLines(output)) {
        const std::size_t blank = line.find(' ');
        require(!belongs(line.substr(0, blank)), "no key written belongs to the domain");
        const Rule none = [&](std::string& element) {
            require(!belongs(element), "no element written belongs to the domain");
            return true;
        };
        (void)listModel(line.substr(blank + 1), none);
    }
    return 0;
}
