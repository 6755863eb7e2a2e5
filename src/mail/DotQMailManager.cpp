// The class form of the .qmail edits: the plain functions do the work and report; a failure
// becomes an exception here so that the mail name manager's callers see it.
#include "mail/DotQMailManager.h"

#include "common/ExSystemError.h"
#include "mail/mailname_delivery.h"
#include "mail/mailname_forward.h"

#include <cerrno>

namespace zavik {
namespace mail {

void DotQMailManager::check(int result) const {
    if (result != 0) {
        throw SystemError("unable to modify " + path_, errno);
    }
}

void DotQMailManager::reset() {
    check(dotqmail_reset(path_.c_str()));
}

void DotQMailManager::enableDelivery() {
    check(dotqmail_add_delivery(path_.c_str()));
}

void DotQMailManager::disableDelivery() {
    check(dotqmail_remove_delivery(path_.c_str()));
}

void DotQMailManager::addRedirect(const std::string& address, Position /*position*/) {
    check(dotqmail_add_forward(path_.c_str(), address.c_str()));
}

void DotQMailManager::removeRedirect(const std::string& address) {
    check(dotqmail_remove_forward(path_.c_str(), address.c_str()));
}

} // namespace mail
} // namespace zavik
