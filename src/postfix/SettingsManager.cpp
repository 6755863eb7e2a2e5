// The mail-server policy switches; see SettingsManager.h.
#include "postfix/SettingsManager.h"

#include "common/ExSystemError.h"
#include "common/UniqueFd.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/TableNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

// An empty table file where none exists: smtpd cannot open a missing one. An existing file (or
// anything else at the name) is left as it is.
void createTableFile(const std::string& table) {
    const std::string path = DatabaseHelper::sourcePath(table);
    const UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd.valid()) {
        if (errno == EEXIST)
            return;
        throw SystemError("unable to create " + path, errno);
    }
    // 0644 whatever the umask, so the unprivileged smtpd can read it.
    if (::fchmod(fd.get(), 0644) < 0)
        throw SystemError("unable to set the mode of " + path, errno);
}

} // namespace

void SettingsManager::createMissingTable(const std::string& table) {
    if (table.compare(0, 5, "hash:") == 0)
        DatabaseHelper::createEmptyTable(table);
    else
        createTableFile(table);
}

void SettingsManager::writeRelayPolicy(const std::string& first, const std::string& last) {
    MainCfManager& mainCf = MainCfManager::getInstance();
    createMissingTable(relayExceptionTable);
    mainCf.replaceStringValue(relayPolicy, first);
    mainCf.appendCompoundStringValue(relayPolicy, relayExceptionKey, relayExceptionTable);
    // A value holding a separator never equals one element, so it is always appended.
    mainCf.appendStringValue(relayPolicy, last);
}

void SettingsManager::setAuthRelay(boost::logic::tribool smtpAuth, boost::logic::tribool popAuth) {
    MainCfManager& mainCf = MainCfManager::getInstance();
    if (smtpAuth) {
        mainCf.replaceStringValue(smtpAuthSwitch, "yes");
        writeRelayPolicy("permit_mynetworks",
                         "permit_sasl_authenticated, reject_unauth_destination");
    } else if (!smtpAuth) {
        mainCf.replaceStringValue(smtpAuthSwitch, "no");
        writeRelayPolicy("permit_mynetworks", "reject_unauth_destination");
    }
    if (popAuth) {
        createMissingTable(popLockTable);
        mainCf.appendStringValue(trustedNetworks, popLockTable);
    } else {
        mainCf.removeListElement(trustedNetworks, popLockTable);
    }
}

void SettingsManager::setOpenRelay() {
    // Everybody may relay. A bare "permit" in front would say the same, but Postfix's smtpd
    // ignores what follows an unconditional permit and then refuses to start at all ("specify
    // at least one working instance of ... reject"), which leaves the host without SMTP; a
    // lookup that always answers OK permits just the same and keeps the final reject in force.
    writeRelayPolicy(openRelayFirst, "reject");
}

void SettingsManager::addBlackDomain(BatchDatabaseHelper& batch, const std::string& domain) {
    const BlackDomainDBAdaptor adaptor(domain);
    const std::pair<std::string, std::string> records[] = {adaptor.record()};
    batch.addChanges(tables::blackLists, std::begin(records), std::end(records));
}

void SettingsManager::addBlackDomain(const std::string& domain) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    addBlackDomain(batch, domain);
}

void SettingsManager::removeBlackDomain(const std::string& domain) {
    const BlackDomainDBAdaptor adaptor(domain);
    DatabaseHelper::removeRecord(tables::blackLists, adaptor.key());
}

} // namespace postfix
} // namespace mail
} // namespace zavik
