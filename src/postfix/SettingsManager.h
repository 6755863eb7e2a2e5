// SettingsManager: the panel's mail-server policy switches as Postfix settings. Who may relay
// (smtpd_recipient_restrictions), SMTP authentication (smtpd_sasl_auth_enable), POP3-before-SMTP
// (the poplock table in mynetworks) and the RBL zones (smtpd_client_restrictions) are written to
// main.cf through MainCfManager; refused sender domains are records of the blacklists table.
// Nothing here reloads Postfix: the commands do after main.cf changed.
//
// Every failure of a main.cf or table operation propagates unchanged (PostfixConfigurationError,
// PostfixDatabaseError). The steps of one operation are separate postconf runs; a failure leaves
// the steps already made, and running the operation again converges. A table main.cf is about
// to name (the no_relay.re pattern file, the poplock table) is created empty first when it does
// not exist, since smtpd defers every session when it cannot open one; an existing one is never
// touched.
#ifndef MAILVANE_POSTFIX_SETTINGSMANAGER_H
#define MAILVANE_POSTFIX_SETTINGSMANAGER_H

#include "postfix/BatchDatabaseHelper.h"
#include "postfix/MainCfManager.h"

#include <boost/logic/tribool.hpp>

#include <string>
#include <utility>

namespace zavik {
namespace mail {
namespace postfix {

// The record of a refused sender domain: (domain, "REJECT"), the one form adding and removing
// agree on.
class BlackDomainDBAdaptor {
public:
    explicit BlackDomainDBAdaptor(const std::string& domain) : record_(domain, "REJECT") {}
    const std::string& key() const noexcept { return record_.first; }
    const std::pair<std::string, std::string>& record() const noexcept { return record_; }

private:
    std::pair<std::string, std::string> record_;
};

class SettingsManager {
public:
    SettingsManager() = delete;

    static constexpr const char* relayPolicy = "smtpd_recipient_restrictions";
    static constexpr const char* smtpAuthSwitch = "smtpd_sasl_auth_enable";
    static constexpr const char* trustedNetworks = "mynetworks";
    static constexpr const char* rblChecks = "smtpd_client_restrictions";
    static constexpr const char* relayExceptionKey = "check_client_access";
    static constexpr const char* relayExceptionTable = "pcre:/var/spool/postfix/zavik/no_relay.re";
    static constexpr const char* popLockTable = "hash:/var/spool/postfix/zavik/poplock";
    static constexpr const char* rblPrefix = "reject_rbl_client";
    // The first element of the open relay policy: permits every client.
    static constexpr const char* openRelayFirst = "check_client_access static:OK";

    // Closed relaying: trusted networks, the relay exception table, then (smtpAuth true) SMTP
    // authenticated clients, and nothing else. An indeterminate smtpAuth leaves both SMTP
    // parameters alone. popAuth true puts the poplock table into mynetworks, otherwise takes it
    // out.
    static void setAuthRelay(boost::logic::tribool smtpAuth, boost::logic::tribool popAuth);
    // Open relaying: every client, through a lookup that always permits (see openRelayFirst).
    static void setOpenRelay();

    // Refuses mail from the (ASCII) domain: its record is added at once, replacing one there.
    static void addBlackDomain(const std::string& domain);
    static void addBlackDomain(BatchDatabaseHelper& batch, const std::string& domain);
    // Removes the domain's record; a domain without one is no error.
    static void removeBlackDomain(const std::string& domain);

    // The zones of [first, last) become the only RBL checks, in order; empty zones are skipped
    // and an empty range removes every check.
    template <class Iterator> static void setRBLHosts(Iterator first, Iterator last) {
        MainCfManager::getInstance().filterStringValues(
            rblChecks, SetRBLFilter<Iterator>(first, last, rblPrefix));
    }

    // Creates a table this system keeps below /var/spool/postfix/zavik empty when it does not
    // exist: a "hash:" table through postmap, any other kind (the pcre: pattern file) as an
    // empty file, root's with mode 0644. An existing table is never touched.
    static void createMissingTable(const std::string& table);

private:
    // The relay policy from its first element: first, the exception table, then last (which
    // may hold several elements).
    static void writeRelayPolicy(const std::string& first, const std::string& last);
};

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
