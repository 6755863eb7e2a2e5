// Reading the panel; see Panel.h.
#include "doctor/Panel.h"

#include "common/idn.h"
#include "mail/maildirpp_quota.h"
#include "mysql/cpp_mysql.h"
#include "postfix/MailModelNames.h"
#include "postfix/PostfixError.h"

#include <algorithm>

namespace zavik {
namespace doctor {

namespace {

using mail::postfix::foldName;
using zavik::mysql::Query::fetch;

// The finding names the domain and the refused value. Its expected, found and mend fields say a
// usable what was wanted, give the check's reason, and ask for the panel to be corrected.
Finding refusal(const std::string& domain, const std::string& what, const std::string& value,
                const std::string& why) {
    Finding f{Kind::panelName, "panel", domain, value, "", "", "", "", "", false};
    f.expected = "a usable " + what;
    f.found = why;
    f.mend = "correct the " + what + " in the panel";
    return f;
}

// An empty list wants every domain. Otherwise the match is exact, so the entries must already be
// folded ASCII, as main folds them.
bool wanted(const std::vector<std::string>& only, const std::string& domain) {
    return only.empty() || std::find(only.begin(), only.end(), domain) != only.end();
}

// The folded ASCII form of a domain name from the panel, or "" after a refusal. A domain
// outside only is "" without a word: the check is not about it.
std::string domainName(Panel& panel, const std::string& raw, const char* what,
                       const std::vector<std::string>& only) {
    std::string name;
    try {
        // IDNA conversion comes before folding. When it fails, the refusal is recorded only if the
        // folded raw spelling is wanted, so with --domain the broken names of other domains stay
        // silent.
        name = foldName(idn::toAscii(raw));
    } catch (const idn::IdnaError& e) {
        if (wanted(only, foldName(raw)))
            panel.refused.push_back(refusal(raw, what, raw, e.what()));
        return "";
    }
    if (!wanted(only, name))
        return "";
    try {
        // This is reached only for wanted domains. A name that converts but breaks the model's
        // rules becomes a finding under its raw spelling.
        mail::postfix::requireModelName(what, name);
        return name;
    } catch (const mail::postfix::PostfixError& e) {
        panel.refused.push_back(refusal(raw, what, raw, e.what()));
    }
    return "";
}

// The folded form of a mail name or alias, or "" after a refusal.
std::string localName(Panel& panel, const std::string& domain, const std::string& raw,
                      const char* what) {
    // The check runs on the folded form, while the finding keeps the panel's raw spelling so it
    // can be found in the panel.
    std::string name = foldName(raw);
    try {
        mail::postfix::requireLocalPart(what, name);
        return name;
    } catch (const mail::postfix::PostfixError& e) {
        panel.refused.push_back(refusal(domain, what, raw, e.what()));
    }
    return "";
}

// A NULL field means no limit of its own (-1). Any other value is passed to parsePanelLimit.
long long limitOf(const zavik::mysql::Field& field) {
    return field.isNull() ? -1 : mail::parsePanelLimit(field.str().c_str());
}

} // namespace

// An own limit of -1 falls back to the domain default, which may be -1 too. For example, own -1
// with a default of 104857600 gives 104857600.
long long PanelDomain::limitOf(const std::string& mailname) const {
    const auto it = mailnames.find(mailname);
    if (it != mailnames.end() && it->second.limit != -1)
        return it->second.limit;
    return defaultLimit;
}

std::string PanelDomain::ownerOf(const std::string& local) const {
    const auto found = owners.find(local);
    return found == owners.end() ? std::string() : found->second;
}

// Domain names and domain aliases go into one set, so a name that is both appears once.
std::set<std::string> Panel::knownDomains() const {
    std::set<std::string> known;
    for (const auto& [name, domain] : domains) {
        known.insert(name);
        known.insert(domain.aliases.begin(), domain.aliases.end());
    }
    return known;
}

// The LEFT JOINs give one row per domain × mail name × alias. A domain without mail names comes as
// a single row with a NULL mail name, and a mail name with several aliases repeats once per alias.
// domainNames checks each raw spelling once and serves the later queries; a cached "" means
// refused or unwanted.
Panel readPanel(const std::vector<std::string>& only) {
    Panel panel;
    zavik::mysql::Connection db(true);
    zavik::mysql::Result::row_t row;

    db << "SELECT d.name AS domain, m.mail_name AS mailname, m.mbox_quota AS quota, "
          "ma.alias AS alias FROM domains d LEFT JOIN mail m ON m.dom_id = d.id "
          "LEFT JOIN mail_aliases ma ON ma.mn_id = m.id";
    zavik::mysql::Result rows = db << fetch;
    std::map<std::string, std::string> domainNames; // panel spelling -> checked name
    while (rows.fetch(row)) {
        const std::string raw = row["domain"].str();
        auto known = domainNames.find(raw);
        if (known == domainNames.end())
            known = domainNames.emplace(raw, domainName(panel, raw, "domain name", only)).first;
        const std::string& domain = known->second;
        if (domain.empty())
            continue;
        // The entry is made before the NULL test so that a domain without mail names is still
        // listed.
        PanelDomain& entry = panel.domains[domain];
        entry.name = domain;
        if (row["mailname"].isNull())
            continue;
        const std::string mailname = localName(panel, domain, row["mailname"].str(), "mail name");
        if (mailname.empty())
            continue;
        PanelMailname& m = entry.mailnames[mailname];
        // This is set again on each of the mail name's rows, which all carry the same quota
        // column.
        m.limit = limitOf(row["quota"]);
        if (row["alias"].isNull())
            continue;
        const std::string alias = localName(panel, domain, row["alias"].str(), "mail alias");
        // Two raw aliases that fold alike would otherwise appear twice.
        if (!alias.empty() &&
            std::find(m.aliases.begin(), m.aliases.end(), alias) == m.aliases.end())
            m.aliases.push_back(alias);
    }

    db << "SELECT d.name AS domain, da.name AS alias FROM domainaliases da "
          "JOIN domains d ON da.dom_id = d.id";
    rows = db << fetch;
    while (rows.fetch(row)) {
        // Only domains kept by the first query are looked at. Their aliases are checked with an
        // empty filter, so every alias of a wanted domain is checked and reported.
        const auto known = domainNames.find(row["domain"].str());
        if (known == domainNames.end() || known->second.empty())
            continue;
        const auto entry = panel.domains.find(known->second);
        if (entry == panel.domains.end() || row["alias"].isNull())
            continue;
        const std::string alias = domainName(panel, row["alias"].str(), "domain alias name", {});
        if (!alias.empty())
            entry->second.aliases.push_back(alias);
    }

    db << "SELECT d.name AS domain, l.value AS value FROM domains d JOIN Limits l "
          "ON d.limits_id = l.id AND l.limit_name = 'mbox_quota'";
    rows = db << fetch;
    while (rows.fetch(row)) {
        // A cached "" is never a key of panel.domains, so the find below skips refused domains.
        const auto known = domainNames.find(row["domain"].str());
        if (known == domainNames.end())
            continue;
        const auto entry = panel.domains.find(known->second);
        if (entry != panel.domains.end())
            entry->second.defaultLimit = limitOf(row["value"]);
    }
    // This runs after all rows so that every alias is present. emplace keeps the first owner, in
    // order of mail name followed by its aliases. If "a" has the alias "b" and "b" is also a mail
    // name, "b" stays owned by "a".
    for (auto& [name, domain] : panel.domains) {
        for (const auto& [mailname, m] : domain.mailnames) {
            domain.owners.emplace(mailname, mailname);
            for (const std::string& alias : m.aliases)
                domain.owners.emplace(alias, mailname);
        }
    }
    return panel;
}

} // namespace doctor
} // namespace zavik
