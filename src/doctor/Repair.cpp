// Mending findings; see Repair.h.
#include "doctor/Repair.h"

#include "common/path_component.h"
#include "mail/DotQMailManager.h"
#include "mail/MaildirManager.h"
#include "mail/MaildirPPManager.h"
#include "mail/domain_keys.h"
#include "mail/handlers.h"
#include "mail/mail_authenticate.h"
#include "mail/mailname_delivery.h"
#include "postfix/BatchDatabaseHelper.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/DomainManager.h"
#include "postfix/MailnameManager.h"
#include "postfix/SettingsManager.h"
#include "postfix/TableNames.h"

#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>

namespace zavik {
namespace doctor {

namespace {

namespace postfix = mail::postfix;
namespace tables = mail::postfix::tables;

// name@domain split at the last "@".
std::pair<std::string, std::string> splitAddress(const std::string& address) {
    const std::string::size_type sign = address.rfind('@');
    return {address.substr(0, sign), address.substr(sign + 1)};
}

// The exception is caught by step, which reports it and counts one failure.
void requireSuccess(int result, const char* what) {
    if (result != 0)
        throw std::runtime_error(std::string(what) + " failed");
}

// .qmail with "| true" first and the delivery line and redirects it held kept, owned by popuser.
void mendDotQmail(const std::string& path) {
    // The lines are read and the stream closed before reset rewrites the file as "| true". Only
    // the delivery line and the "&" redirects come back, in their old order; any other line is
    // dropped. A file that cannot be read ends up as "| true" without delivery. A nonzero result
    // from handing the file to popuser throws.
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
    }
    mail::DotQMailManager file(path);
    file.reset();
    for (const std::string& line : lines) {
        if (line == DOTQMAIL_DELIVERY_LINE)
            file.enableDelivery();
        else if (line.size() > 1 && line[0] == '&')
            file.addRedirect(line.substr(1), mail::DotQMailManager::End);
    }
    requireSuccess(mail::dotqmailGiveToUser(path.c_str()), "giving .qmail to popuser");
}

// The panel and options are held by reference and must outlive the object. done_ is shared by
// every step and refusal, and failures_ counts the steps whose action threw.
class Repairer {
public:
    Repairer(const Panel& panel, const RepairOptions& options, std::ostream& out)
        : panel_(panel), options_(options), out_(out) {}

    // Findings are mended in the order given. A dry run never fails a step, so it returns 0.
    int run(const std::vector<Finding>& findings) {
        for (const Finding& f : findings)
            mend(f);
        return failures_;
    }

private:
    // Runs step once per what (several findings share a step), reporting it against f.
    void step(const Finding& f, const std::string& what, const std::function<void()>& action) {
        // The description itself is the key, so findings that produce the same text share one
        // step. In a dry run the step is still marked done, so it is printed only once.
        if (!done_.insert(what).second)
            return;
        const std::string subject = f.store + " " + escapedControls(f.key);
        if (options_.dryRun) {
            out_ << "would repair " << subject << ": " << what << '\n';
            return;
        }
        // Any std::exception from the action is reported and counted, and the remaining findings
        // still run.
        try {
            action();
            out_ << "repaired " << subject << ": " << what << '\n';
        } catch (const std::exception& e) {
            ++failures_;
            out_ << "cannot repair " << subject << ": " << what << ": " << e.what() << '\n';
        }
    }

    void cannot(const Finding& f, const std::string& why) {
        // The key is prefixed with "cannot " so it never collides with a step description. Only
        // one refusal line is printed per store and key.
        if (done_.insert("cannot " + f.store + " " + f.key).second)
            out_ << "cannot repair " << f.store << ' ' << escapedControls(f.key) << ": " << why
                 << '\n';
    }

    // A virtual record holding another address is removed first: the owner checks of the
    // writers refuse to replace it.
    void clearWrongAlias(const Finding& f) {
        // The removal is keyed by the record, so it runs once and before the write step that
        // follows it in mend.
        if (f.store == "virtual" && !f.found.empty())
            step(f, "remove the wrong record " + f.key,
                 [&] { postfix::DatabaseHelper::removeRecord(tables::virtualAliases, f.key); });
    }

    void mend(const Finding& f) {
        // Advisories are skipped, except orphan homes when --move-orphans was given.
        if (f.advisory && !(f.kind == Kind::orphanHome && options_.moveOrphans))
            return;
        const std::string& d = f.domain;
        switch (f.kind) {
        case Kind::mailnameRecord:
            clearWrongAlias(f);
            step(f, "write the records of " + f.mailname + "@" + d, [&] {
                postfix::BatchDatabaseHelper batch(postfix::BatchMode::add,
                                                   postfix::BatchTiming::immediate);
                postfix::MailnameManager::createMailnameRecord(batch, d, f.mailname);
            });
            break;
        case Kind::aliasRecord:
            clearWrongAlias(f);
            step(f, "write the records of the alias " + f.other + " of " + f.mailname + "@" + d,
                 [&] { postfix::MailnameManager::createMailAlias(d, f.mailname, f.other); });
            break;
        case Kind::domainAliasRecord:
            clearWrongAlias(f);
            step(f, "write the records of the domain alias " + f.other,
                 [&] { postfix::DomainManager::createDomainAlias(d, f.other); });
            break;
        case Kind::standardRecord:
            clearWrongAlias(f);
            step(f, "write the standard addresses of " + d,
                 [&] { postfix::DomainManager::createStandardDomainAddresses(d); });
            break;
        case Kind::domainState:
            // Only the virtual_domains store can be switched on from here. For any other store,
            // the panel decides.
            if (f.store == "virtual_domains")
                step(f, "turn " + d + " on again",
                     [&] { postfix::DomainManager::enableDomain(d); });
            else
                cannot(f, "only the panel knows whether " + d + " is on (" + f.mend + ")");
            break;
        case Kind::extraRecord:
            // Without a known domain nothing is removed. A vmailbox record goes from the virtual
            // mailboxes table, and a record in any other store goes from the virtual aliases
            // table.
            if (d.empty()) {
                cannot(f, "the panel does not know the domain (" + f.mend + ")");
                break;
            }
            step(f, "remove the record " + f.key, [&] {
                postfix::DatabaseHelper::removeRecord(
                    f.store == "vmailbox" ? tables::virtualMailboxes : tables::virtualAliases,
                    f.key);
            });
            break;
        case Kind::domainRoot:
            step(f, "create the mail root of " + d,
                 [&] { mail::MaildirManager::getInstance().createDomainRoot(d); });
            break;
        case Kind::home:
            // createDomainRoot comes first because it gives the root owner root and mode 0750.
            // createMailnameHome only makes the domain directory without setting them.
            step(f, "create the home of " + f.mailname + "@" + d, [&] {
                mail::MaildirManager& maildirs = mail::MaildirManager::getInstance();
                maildirs.createDomainRoot(d);
                maildirs.createMailnameHome(d, f.mailname);
            });
            break;
        case Kind::quota:
            // Only the mail name's own limit is written. A mail name with no own limit (-1), or
            // not in the panel, has its quota removed rather than getting the domain default.
            step(f, "write the quota of " + f.mailname + "@" + d, [&] {
                const auto domain = panel_.domains.find(d);
                const auto own = domain->second.mailnames.find(f.mailname);
                mail::MaildirPPManager& quotas = mail::MaildirPPManager::getInstance();
                if (own != domain->second.mailnames.end() && own->second.limit != -1)
                    quotas.setMailboxQuota(d, f.mailname, static_cast<long>(own->second.limit));
                else
                    quotas.removeMailboxQuota(d, f.mailname);
            });
            break;
        case Kind::dotQmail:
            // The finding's key is the path of the .qmail file.
            step(f, "mend .qmail of " + f.mailname + "@" + d, [&] { mendDotQmail(f.key); });
            break;
        case Kind::orphanHome:
            // A finding without a domain names a mail root, which is refused. A home is renamed
            // aside, never deleted, and a home already gone counts as done.
            if (d.empty()) {
                cannot(f, "a mail root is never moved by the doctor");
                break;
            }
            step(f, "move the home " + f.mailname + " of " + d + " aside",
                 [&] { mail::MaildirManager::getInstance().backupMailnameHome(d, f.mailname); });
            break;
        case Kind::accountCopy: {
            // The original restored from a copy, or a copy made from the original.
            const bool restore = f.key == f.mailname + "@" + d;
            const std::pair<std::string, std::string> source =
                restore ? splitAddress(f.other) : std::make_pair(f.mailname, d);
            const std::pair<std::string, std::string> target =
                restore ? splitAddress(f.key) : splitAddress(f.other);
            std::string from = source.first;
            from += '@';
            from += source.second;
            step(f, "copy the account " + from + " to " + f.key, [&] {
                requireSuccess(mailAuthClone(source.first.c_str(), source.second.c_str(),
                                             target.first.c_str(), target.second.c_str()),
                               "the account copy");
            });
            break;
        }
        case Kind::extraAccount: {
            const std::pair<std::string, std::string> account = splitAddress(f.key);
            step(f, "remove the account " + f.key, [&] {
                requireSuccess(mailAuthRemove(account.first.c_str(), account.second.c_str()),
                               "the removal");
            });
            break;
        }
        case Kind::accountStatus:
            // The key is the domain. An expected value of "on" enables its accounts, and any other
            // value disables them.
            step(f, "turn the accounts of " + f.key + " " + f.expected, [&] {
                requireSuccess(f.expected == "on" ? mailAuthEnableDomain(f.key.c_str())
                                                  : mailAuthDisableDomain(f.key.c_str()),
                               "the status change");
            });
            break;
        case Kind::domainKey:
            step(f, "copy the DomainKeys key of " + d + " to " + f.other, [&] {
                requireSuccess(clone_domain_key(d.c_str(), f.other.c_str()), "the key copy");
            });
            break;
        case Kind::orphanHandler:
            // Without a domain the handler is not removed, and the finding's own advice is
            // printed.
            if (d.empty()) {
                cannot(f, f.mend);
                break;
            }
            step(f, "remove the handler " + f.other, [&] {
                requireSuccess(mail_handler_remove(f.other.c_str()), "the handler removal");
            });
            break;
        case Kind::serverTable:
            step(f, "create the table " + f.key + " empty",
                 [&] { postfix::SettingsManager::createMissingTable(f.key); });
            break;
        // These kinds cannot be mended from here, so the finding's mend text is printed as the
        // reason.
        case Kind::panelName:
        case Kind::tableUnreadable:
        case Kind::accountMissing:
        case Kind::staleQuota:
            cannot(f, f.mend);
            break;
        }
    }

    const Panel& panel_;
    const RepairOptions& options_;
    std::ostream& out_;
    std::set<std::string> done_;
    int failures_ = 0;
};

} // namespace

// Each call builds a fresh Repairer, so done_ and the failure count start empty.
int repair(const Panel& panel, const std::vector<Finding>& findings, const RepairOptions& options,
           std::ostream& out) {
    return Repairer(panel, options, out).run(findings);
}

} // namespace doctor
} // namespace zavik
