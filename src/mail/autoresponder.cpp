// Registration of autoresponders in the handler store. One failing address does not stop the
// others; only a domain that cannot be converted or an address that cannot be formed ends the
// run at once, since every later address of the list would be built the same way.
#include "mail/autoresponder.h"

#include "common/idn.h"
#include "common/libfile.h"
#include "common/product_log.h"
#include "common/string.h"
#include "mail/handlers.h"

#include <memory>
#include <string>

namespace {

struct ArrayFree {
    void operator()(char** list) const { free_array(list); }
};
using StringList = std::unique_ptr<char*, ArrayFree>;
using CString = std::unique_ptr<char, zavik::FreeDeleter>;

// The longest address that fits the 255-byte buffer of an address with its terminator.
constexpr std::size_t addressLimit = 254;

} // namespace

extern "C" int autoresponder_action(const char* mailnames, const char* domains, int action) {
    const StringList names(string_split(mailnames, ", "));
    if (!names) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to split mailnames list");
        return -1;
    }
    const StringList domainList(string_split(domains, ", "));
    if (!domainList) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to split domains list");
        return -1;
    }
    if (action != HANDLER_ACTION_ENABLE && action != HANDLER_ACTION_DISABLE)
        return 0;

    bool failed = false;
    // The splitter leaves an empty token for an empty list or a trailing separator; it names
    // no address.
    for (char** name = names.get(); *name != nullptr; ++name) {
        if (**name == '\0')
            continue;
        for (char** domain = domainList.get(); *domain != nullptr; ++domain) {
            if (**domain == '\0')
                continue;
            const CString ascii(idn_toascii(*domain));
            if (!ascii) {
                zavik_log(ZAVIK_LOG_ERR, "idn_toascii() failed: %s", idn_strerror(idn_errno));
                return -1;
            }
            const std::string address = std::string(*name) + "@" + ascii.get();
            if (address.size() > addressLimit) {
                zavik_log(ZAVIK_LOG_ERR, "domain name too long");
                return -1;
            }
            const CString found(
                get_handler_name("autoresponder", "recipient", address.c_str(), "before-local"));
            int result = 0;
            if (action == HANDLER_ACTION_ENABLE && !found)
                result = mail_handler_add("autoresponder", "recipient", address.c_str(),
                                          AUTORESPONDER_HOOK_PROGRAM, "responder", "before-local",
                                          "90", HANDLER_ACTION_ENABLE);
            else if (action == HANDLER_ACTION_DISABLE && found)
                result = mail_handler_remove(found.get());
            if (result != 0)
                failed = true;
        }
    }
    if (failed) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to make action for some autoresponder handlers");
        return -1;
    }
    return 0;
}
