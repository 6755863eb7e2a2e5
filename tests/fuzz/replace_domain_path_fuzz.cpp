// libFuzzer target for the move of mailbox paths from one domain's directory to another's:
// KeyValueFilter over ReplaceDomainPart (key) and ReplaceDomainPath (value), as a domain rename
// runs it over the mailbox table, with both domain names taken from the first bytes of the input
// and each root being its name and "/". The rest of the input is the dump. For any dump:
//   - the output is the plain model's: the key moves as an element of the old domain does, and a
//     value that begins with the old root begins with the new one instead, the rest of it kept
//     byte for byte (the value is one path, never read as a list);
//   - a value that does not begin with the old root is written as it was read;
//   - every line written is a record of its own for postmap, and one from a line postmap -s
//     could print reads back as exactly what the model made of it (see record_filter_fuzz.h).
#include "postfix/KeyValueFilter.h"
#include "postfix/ReplaceDomainPart.h"
#include "postfix/ReplaceDomainPath.h"

#include "record_filter_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace mailvane_fuzz;
using zavik::mail::postfix::database::KeyValueFilter;
using zavik::mail::postfix::database::ReplaceDomainPart;
using zavik::mail::postfix::database::ReplaceDomainPath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::uint8_t seed = in.byte();
    const std::string oldDomain = in.word(domainAlphabet, 12);
    const std::string newDomain = in.word(domainAlphabet, 12);
    const std::string oldRoot = oldDomain + "/";
    const std::string newRoot = newDomain + "/";
    const std::string dump = in.rest();

    using MailboxFilter = KeyValueFilter<ReplaceDomainPart, ReplaceDomainPath>;
    const std::string output = runFilter(
        MailboxFilter(ReplaceDomainPart(oldDomain, newDomain), ReplaceDomainPath(oldRoot, newRoot)),
        dump, seed);
    const Rule moveKey = [&](std::string& key) {
        if (key == oldDomain) {
            key = newDomain;
        } else if (endsWith(key, "@" + oldDomain)) {
            key.replace(key.size() - oldDomain.size(), std::string::npos, newDomain);
        }
        return true;
    };
    const Rule movePath = [&](std::string& value) {
        if (startsWith(value, oldRoot)) {
            value = newRoot + value.substr(oldRoot.size());
        }
        return true;
    };
    checkRun(dump, output, moveKey, movePath);

    for (const std::string& line : streamLines(output)) {
        const std::string value = line.substr(line.find(' ') + 1);
        require(startsWith(value, newRoot) || !startsWith(value, oldRoot),
                "no value written is left below the old root");
    }
    return 0;
}
