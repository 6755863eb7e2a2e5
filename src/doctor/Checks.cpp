// The comparison; see Checks.h.
#include "doctor/Checks.h"

#include "common/dir_fd.h"
#include "common/libfile.h"
#include "common/read_configuration.h"
#include "mail/MaildirManager.h"
#include "mail/handlers.h"
#include "mail/mail_database.h"
#include "mail/mailbox_size.h"
#include "mail/mailname_delivery.h"
#include "postfix/DomainManager.h"
#include "postfix/MainCfManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

namespace zavik {
namespace doctor {

namespace {

using mail::postfix::DomainManager;
using CString = std::unique_ptr<char, FreeDeleter>;

// Prefix of the default repair command; add completes it with each finding's domain, and findings
// that need another remedy overwrite their mend afterwards.
const char* const kRepair = "mailvane-doctor repair --domain=";

// local@domain, or two names joined by another separator.
std::string joined(const std::string& left, char separator, const std::string& right) {
    std::string out;
    // One extra byte for the single separator character.
    out.reserve(left.size() + 1 + right.size());
    out += left;
    out += separator;
    out += right;
    return out;
}

// One comparison run. It reads the panel's view and the host's tables, storage and accounts, and
// collects every difference as a Finding in findings_. It keeps references to panel and host, so
// both must outlive it; check creates it only for the length of one run.
class Checker {
public:
    // The vmailbox and virtual records are grouped by domain once, here, so that each domain's
    // checks walk only its own records.
    Checker(const Panel& panel, const Host& host, bool wholeHost)
        : panel_(panel), host_(host), wholeHost_(wholeHost),
          maildirs_(mail::MaildirManager::getInstance()),
          mailboxesByDomain_(byDomain(host.mailboxes)), aliasesByDomain_(byDomain(host.aliases)) {}

    // Starts from the findings the panel itself refused, then adds the per-domain checks and the
    // handler check. The checks for unknown domains and main.cf tables run only for a whole-host
    // run. The stable sort groups the findings by order() and keeps the order in which they were
    // found inside each group.
    std::vector<Finding> run() {
        findings_ = panel_.refused;
        tablesReadable();
        for (const auto& [name, domain] : panel_.domains)
            checkDomain(domain);
        checkHandlers();
        if (wholeHost_) {
            checkUnknownDomains();
            checkServerTables();
        }
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding& a, const Finding& b) { return order(a) < order(b); });
        return findings_;
    }

private:
    // Rank 0 puts panel and unreadable-table problems first, 2 storage, 3 accounts and 4 keys,
    // handlers and server tables. Every kind not listed takes the default rank 1, so record and
    // domain-state findings come between the first group and storage.
    static int order(const Finding& f) {
        switch (f.kind) {
        case Kind::panelName:
        case Kind::tableUnreadable:
            return 0;
        case Kind::domainRoot:
        case Kind::home:
        case Kind::quota:
        case Kind::staleQuota:
        case Kind::dotQmail:
        case Kind::orphanHome:
            return 2;
        case Kind::accountCopy:
        case Kind::accountMissing:
        case Kind::extraAccount:
        case Kind::accountStatus:
            return 3;
        case Kind::domainKey:
        case Kind::orphanHandler:
        case Kind::serverTable:
            return 4;
        default:
            return 1;
        }
    }

    // Stores the new finding with the default repair command for its domain and returns the stored
    // element so the caller can refine it. The reference holds only until the next add, because
    // push_back may move the vector's elements; each caller finishes with it before adding again.
    Finding& add(Kind kind, const char* store, const std::string& domain, const std::string& key,
                 const std::string& expected, const std::string& found) {
        Finding f{kind, store, domain, key, expected, found, kRepair + domain, "", "", false};
        findings_.push_back(f);
        return findings_.back();
    }

    // Each unreadable table gets one finding that carries the table's own error text. The later
    // checks return early or skip a table that is not readable, so this finding is the only report
    // of it.
    void tablesReadable() {
        for (const auto& [store, table] : {std::make_pair("virtual_domains", &host_.virtualDomains),
                                           std::make_pair("vmailbox", &host_.mailboxes),
                                           std::make_pair("virtual", &host_.aliases)}) {
            if (!table->readable) {
                Finding& f =
                    add(Kind::tableUnreadable, store, "", store, "a readable table", table->error);
                f.mend = "restore the table from a backup or rebuild it with the mailvane "
                         "commands; it is never rebuilt empty";
            }
        }
        if (!host_.accountsReadable) {
            Finding& f = add(Kind::tableUnreadable, "passwd.db", "", "passwd.db",
                             "a readable authentication database", host_.accountsError);
            f.mend = "restore passwd.db from a backup";
        }
    }

    // The elements of a virtual value, however a filter joined them.
    static std::set<std::string> elements(const std::string& value) {
        // The appended comma flushes the last element. Commas, blanks and tabs all separate, and
        // the set drops order and duplicates: "a@x, b@x,a@x" gives {a@x, b@x}.
        std::set<std::string> out;
        std::string current;
        for (const char c : value + ",") {
            if (c == ',' || c == ' ' || c == '\t') {
                if (!current.empty())
                    out.insert(current);
                current.clear();
            } else {
                current += c;
            }
        }
        return out;
    }

    // A virtual record that must map key to exactly one address.
    void expectAlias(Kind kind, const PanelDomain& d, const std::string& key,
                     const std::string& value, const std::string& mailname,
                     const std::string& other) {
        // An unreadable virtual table was already reported by tablesReadable.
        if (!host_.aliases.readable)
            return;
        const std::optional<std::string> found = host_.aliases.get(key);
        // The record passes when its elements are exactly {value}. So "a@x,a@x" passes for a@x,
        // but "a@x,b@x" does not, and a missing record is reported with an empty found.
        if (found && elements(*found) == std::set<std::string>{value})
            return;
        Finding& f = add(kind, "virtual", d.name, key, value, found.value_or(""));
        f.mailname = mailname;
        f.other = other;
    }

    bool isStandard(const std::string& local) const {
        const auto& names = DomainManager::standardNames();
        return std::find(names.begin(), names.end(), local) != names.end();
    }

    // A domain that has an alias which is itself a mail domain is reported once and then skipped
    // entirely. The on state counts as false when virtual_domains is unreadable, and the state
    // from checkDomainState decides whether checkAccounts compares account status.
    void checkDomain(const PanelDomain& d) {
        if (aliasIsMailDomain(d))
            return;
        const bool on = host_.virtualDomains.readable && host_.virtualDomains.get(d.name);
        const std::optional<bool> state = checkDomainState(d, on);
        for (const auto& [name, m] : d.mailnames)
            checkMailnameRecords(d, on, name, m);
        for (const std::string& alias : d.aliases)
            checkDomainAlias(d, alias);
        checkExtraRecords(d);
        checkStorage(d);
        checkAccounts(d, state);
        checkKeys(d);
    }

    // A domain alias that is a domain of the panel or has a mail root of its own: the commands
    // refuse every change to the domain, and so does the doctor.
    bool aliasIsMailDomain(const PanelDomain& d) {
        // Only the first offending alias is reported; one is enough to stop every other check of
        // the domain.
        for (const std::string& alias : d.aliases) {
            if (panel_.domains.count(alias) == 0 && !mail::isMailDomain(alias))
                continue;
            Finding& f = add(Kind::panelName, "panel", d.name, alias, "a domain alias of " + d.name,
                             "a mail domain of its own");
            f.mend = "correct the panel: the commands refuse every change to " + d.name +
                     " while it lists " + alias + " as its alias";
            return true;
        }
        return false;
    }

    // Whether the domain is on, as every store says it; nothing when the stores disagree (a
    // turn-on or turn-off that stopped half-way: only the panel knows which was meant).
    std::optional<bool> checkDomainState(const PanelDomain& d, bool on) {
        // Without both tables the state cannot be judged, and nullopt makes checkAccounts skip the
        // status comparison.
        if (!host_.virtualDomains.readable || !host_.aliases.readable)
            return std::nullopt;
        const std::string value = d.name + "/";
        // on means the record exists, so the dereference is valid; e.g. for example.com the value
        // must be "example.com/".
        if (on && *host_.virtualDomains.get(d.name) != value)
            add(Kind::domainState, "virtual_domains", d.name, d.name, value,
                *host_.virtualDomains.get(d.name));
        std::vector<std::string> present;
        std::vector<std::string> missing;
        // Only standard names that no mail name or alias of the domain owns are counted as present
        // or missing.
        for (const std::string& name : DomainManager::standardNames()) {
            if (!d.ownerOf(name).empty())
                continue; // a mail name or alias of that name holds the address
            const std::string key = joined(name, '@', d.name);
            (host_.aliases.get(key) ? present : missing).push_back(key);
        }
        std::optional<int> accounts;
        if (host_.accountsReadable) {
            const auto found = host_.accounts.find(d.name);
            if (found != host_.accounts.end())
                accounts = found->second.status;
        }
        // An absent accounts entry counts as on for knownOn and as off for knownOff. Example:
        // record present, 3 of 5 standard addresses and accounts status 1 fits neither state. That
        // gives a domainState finding whose found reads "virtual_domains record present, 3 of 5
        // standard addresses, accounts off".
        const bool knownOn = on && accounts.value_or(0) == 0;
        const bool knownOff = !on && present.empty() && accounts.value_or(1) == 1;
        if (knownOn) {
            for (const std::string& key : missing) {
                const std::string standard =
                    key.substr(0, key.find('@')) + DomainManager::localhostSuffix;
                add(Kind::standardRecord, "virtual", d.name, key, standard, "");
            }
            for (const std::string& key : present) {
                const std::string standard =
                    key.substr(0, key.find('@')) + DomainManager::localhostSuffix;
                if (*host_.aliases.get(key) != standard)
                    add(Kind::standardRecord, "virtual", d.name, key, standard,
                        *host_.aliases.get(key));
            }
            return true;
        }
        if (knownOff)
            return false;
        std::ostringstream found;
        found << "virtual_domains record " << (on ? "present" : "absent") << ", " << present.size()
              << " of " << present.size() + missing.size() << " standard addresses, accounts "
              << (!accounts        ? "absent"
                  : *accounts == 0 ? "on"
                                   : "off");
        Finding& f = add(Kind::domainState, "domain", d.name, d.name,
                         "the domain on or off in every store", found.str());
        f.mend = "mailvane --turn-on-domain or --turn-off-domain --domain-name=" + d.name +
                 ", as the panel has the domain";
        return std::nullopt;
    }

    void checkMailnameRecords(const PanelDomain& d, bool on, const std::string& name,
                              const PanelMailname& m) {
        const std::string address = joined(name, '@', d.name);
        if (host_.mailboxes.readable) {
            const std::string home = joined(d.name, '/', name) + "/Maildir/";
            const std::optional<std::string> found = host_.mailboxes.get(address);
            if (found != home) {
                Finding& f = add(Kind::mailnameRecord, "vmailbox", d.name, address, home,
                                 found.value_or(""));
                f.mailname = name;
            }
        }
        // A turned-off domain loses the standard addresses, those its mail names own included.
        const bool atDomain = on || !isStandard(name);
        if (atDomain)
            expectAlias(Kind::mailnameRecord, d, address, address, name, "");
        for (const std::string& alias : d.aliases)
            expectAlias(Kind::mailnameRecord, d, joined(name, '@', alias), address, name, "");
        // The alias names of a mail name map to its address at the domain, except standard names
        // while the domain is off. At every domain alias they are expected regardless of the
        // domain's state.
        for (const std::string& local : m.aliases) {
            if (on || !isStandard(local))
                expectAlias(Kind::aliasRecord, d, joined(local, '@', d.name), address, name, local);
            for (const std::string& alias : d.aliases)
                expectAlias(Kind::aliasRecord, d, joined(local, '@', alias), address, name, local);
        }
    }

    void checkDomainAlias(const PanelDomain& d, const std::string& alias) {
        if (!host_.aliases.readable)
            return;
        // A domain alias is marked in virtual by a record keyed by the alias name itself, with the
        // value "1".
        const std::optional<std::string> marker = host_.aliases.get(alias);
        if (marker != std::string("1")) {
            Finding& f =
                add(Kind::domainAliasRecord, "virtual", d.name, alias, "1", marker.value_or(""));
            f.other = alias;
        }
        // At an alias, every standard name not owned by a mail name or alias must map to its
        // localhost form, whatever the domain's state.
        for (const std::string& name : DomainManager::standardNames()) {
            if (!d.ownerOf(name).empty())
                continue;
            const std::string key = joined(name, '@', alias);
            const std::string standard = name + DomainManager::localhostSuffix;
            const std::optional<std::string> found = host_.aliases.get(key);
            if (found != standard) {
                Finding& f = add(Kind::domainAliasRecord, "virtual", d.name, key, standard,
                                 found.value_or(""));
                f.other = alias;
            }
        }
    }

    // Records at the domain or its aliases that no mail name, alias or standard address owns.
    // The records of a table whose key is an address, by the domain of the address; built
    // once, so that each domain looks at its own records only.
    using ByDomain = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
    static ByDomain byDomain(const Table& table) {
        ByDomain index;
        if (!table.readable)
            return index;
        for (const auto& [key, value] : table.records) {
            const std::string::size_type sign = key.rfind('@');
            if (sign != std::string::npos && sign != 0)
                index[key.substr(sign + 1)].emplace_back(key, value);
        }
        return index;
    }

    // Records at the domain or its aliases that no mail name, alias or standard address owns.
    void checkExtraRecords(const PanelDomain& d) {
        // The owner is looked up by the part before the last '@'. Standard names count as owned
        // even while the domain is off.
        const auto owned = [&](const std::string& key) {
            const std::string name = key.substr(0, key.rfind('@'));
            return !d.ownerOf(name).empty() || isStandard(name);
        };
        const auto found = mailboxesByDomain_.find(d.name);
        if (found != mailboxesByDomain_.end()) {
            // Only mail names have mailboxes, so a vmailbox record for an alias name is also
            // extra.
            for (const auto& [key, value] : found->second) {
                if (d.mailnames.count(key.substr(0, key.rfind('@'))) == 0)
                    add(Kind::extraRecord, "vmailbox", d.name, key, "", value);
            }
        }
        std::vector<std::string> domains(d.aliases.begin(), d.aliases.end());
        domains.push_back(d.name);
        for (const std::string& domain : domains) {
            const auto records = aliasesByDomain_.find(domain);
            if (records == aliasesByDomain_.end())
                continue;
            for (const auto& [key, value] : records->second) {
                if (!owned(key))
                    add(Kind::extraRecord, "virtual", d.name, key, "", value);
            }
        }
    }

    static std::string describeDirectory(uid_t uid, gid_t gid, mode_t mode) {
        std::ostringstream text;
        // std::oct affects only the mode, the last value written: uid 0, gid 12 and mode 0750 give
        // "directory 0:12 mode 0750".
        text << "directory " << uid << ":" << gid << " mode 0" << std::oct << mode;
        return text.str();
    }

    // True when the entry is the directory it should be; otherwise false after its finding.
    bool checkDirectory(Kind kind, const PanelDomain& d, const std::string& path, const Entry& e,
                        uid_t uid, gid_t gid, mode_t mode, const std::string& mailname) {
        // Permission bits are compared with 07777, so setuid, setgid and sticky bits count too.
        if (e.exists && S_ISDIR(e.mode) && e.uid == uid && e.gid == gid && (e.mode & 07777) == mode)
            return true;
        std::string found;
        // A missing entry leaves found empty; an existing non-directory is named as a link or as
        // not a directory.
        if (e.exists && !S_ISDIR(e.mode))
            found = S_ISLNK(e.mode) ? "a symbolic link" : "not a directory";
        else if (e.exists)
            found = describeDirectory(e.uid, e.gid, e.mode & 07777);
        Finding& f = add(kind, "storage", d.name, path, describeDirectory(uid, gid, mode), found);
        f.mailname = mailname;
        return false;
    }

    // Each home is opened once, without following a link, and looked at below that descriptor.
    void checkStorage(const PanelDomain& d) {
        const uid_t uid = maildirs_.getUid();
        const gid_t gid = maildirs_.getGid();
        const std::string root = maildirs_.getDomainRoot(d.name);
        checkDirectory(Kind::domainRoot, d, root, inspect(root), 0, gid, 0750, "");
        const UniqueFd rootFd = openDirectoryAt(AT_FDCWD, root.c_str());
        for (const auto& [name, m] : d.mailnames) {
            const std::string home = joined(root, '/', name);
            // When the root cannot be opened, each home is checked against an empty Entry.
            const Entry homeEntry =
                rootFd.valid() ? inspectAt(rootFd.get(), name.c_str()) : Entry{};
            checkDirectory(Kind::home, d, home, homeEntry, uid, gid, 0700, name);
            if (!homeEntry.exists || !S_ISDIR(homeEntry.mode))
                continue; // nothing below a home that is not there
            // The home is reopened by name below the root descriptor. If it changed between the
            // look and the open, the invalid descriptor skips its contents rather than reading
            // something else.
            const UniqueFd homeFd = openDirectoryAt(rootFd.get(), name.c_str());
            if (!homeFd.valid())
                continue; // gone or swapped since it was looked at
            for (const char* relative : mail::MaildirManager::homeLayout())
                checkDirectory(Kind::home, d, joined(home, '/', relative),
                               inspectAt(homeFd.get(), relative), uid, gid, 0700, name);
            checkDotQmail(d, name, home, homeFd.get(), uid, gid);
            checkQuota(d, name, home, homeFd.get());
        }
        checkOrphanHomes(d, root);
    }

    // A line of .qmail that no command writes: not the first "| true", the delivery line, or a
    // redirect ("&" and an address); "" when there is none.
    static std::string strangeLine(const std::string& content) {
        std::istringstream in(content);
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            const bool known = first ? line == "| true"
                                     : line == DOTQMAIL_DELIVERY_LINE ||
                                           (line.size() > 1 && line[0] == '&' &&
                                            line.find_first_of(" \t|") == std::string::npos);
            if (!known)
                return line.empty() ? "an empty line" : line;
            first = false;
        }
        return "";
    }

    void checkDotQmail(const PanelDomain& d, const std::string& name, const std::string& home,
                       int homeFd, uid_t uid, gid_t gid) {
        const std::string path = home + "/.qmail";
        const Entry e = inspectAt(homeFd, ".qmail");
        // At most 1 MiB (1U << 20) of .qmail is read; an unreadable file gives no content and is
        // reported as "first line unreadable".
        const std::optional<std::string> content = readAt(homeFd, ".qmail", 1U << 20);
        const std::optional<std::string> first =
            content ? std::optional<std::string>(content->substr(0, content->find('\n')))
                    : std::nullopt;
        std::string found;
        std::string strange;
        // The tests run in this order, and the first failure is the one reported: type, first
        // line, the other lines, then owner and mode. A missing file is reported with an empty
        // found.
        if (!e.exists || !S_ISREG(e.mode))
            found = e.exists ? "not a regular file" : "";
        else if (first != std::string("| true"))
            found = "first line " + first.value_or("unreadable");
        else if (!(strange = strangeLine(*content)).empty())
            found = "the line " + strange;
        else if (e.uid != uid || e.gid != gid || (e.mode & 07777) != 0600)
            found = "owner or mode wrong";
        else
            return;
        Finding& f = add(Kind::dotQmail, "storage", d.name, path,
                         "\"| true\", delivery and redirects only, popuser, mode 0600", found);
        f.mailname = name;
    }

    void checkQuota(const PanelDomain& d, const std::string& name, const std::string& home,
                    int homeFd) {
        const std::string path = home + "/Maildir/maildirsize";
        const long long limit = d.limitOf(name);
        long long attachments = 0;
        if (limit >= 0 && S_ISDIR(inspectAt(homeFd, "@attachments").mode)) {
            attachments = get_dir_size((home + "/@attachments").c_str(), 0);
            if (attachments < 0)
                attachments = 0;
        }
        // A negative limit means no quota and expects 0. Otherwise the limit minus the size of
        // @attachments, at least 1: limit 1000000 with 250000 of attachments gives "750000S,0C",
        // and attachments of 1200000 give "1S,0C".
        const long long exact = limit < 0 ? 0 : std::max(1LL, limit - attachments);
        const std::string expected = std::to_string(exact) + "S,0C";
        // Only the first line is used, from at most 4096 bytes. written stays -1 when the file is
        // missing or the line does not start with a number followed by 'S'.
        std::optional<std::string> first = readAt(homeFd, "Maildir/maildirsize", 4096);
        if (first)
            first->erase(std::min(first->find('\n'), first->size()));
        long long written = -1;
        if (first) {
            char* end = nullptr;
            written = std::strtoll(first->c_str(), &end, 10);
            if (end == first->c_str() || *end != 'S')
                written = -1;
        }
        if (written == exact)
            return;
        Finding& f = add(Kind::quota, "storage", d.name, path, expected, first.value_or(""));
        f.mailname = name;
        // Attachments added or removed since the limit was written explain a smaller one.
        if (limit >= 0 && written >= 1 && written <= limit) {
            f.kind = Kind::staleQuota;
            f.advisory = true;
        }
    }

    void checkOrphanHomes(const PanelDomain& d, const std::string& root) {
        // The root is opened again here. Each entry that is not a mail name and whose name does
        // not contain ".ZavikSaved." is reported, as advisory only.
        UniqueFd fd = openDirectoryAt(AT_FDCWD, root.c_str());
        DirPtr dir = streamDirectory(fd);
        if (!dir)
            return;
        while (const dirent* entry = nextEntry(dir.get())) {
            const std::string name = entry->d_name;
            if (d.mailnames.count(name) != 0 || name.find(".ZavikSaved.") != std::string::npos)
                continue;
            Finding& f = add(Kind::orphanHome, "storage", d.name, joined(root, '/', name), "",
                             "a home no panel mail name has");
            f.mailname = name;
            f.advisory = true;
            f.mend = "left alone; mailvane-doctor repair --move-orphans --domain=" + d.name +
                     " moves it aside";
        }
    }

    const Account* account(const std::string& domain, const std::string& name) const {
        const auto d = host_.accounts.find(domain);
        if (d == host_.accounts.end())
            return nullptr;
        const auto u = d->second.users.find(name);
        return u == d->second.users.end() ? nullptr : &u->second;
    }

    // A copy matches when secret and status both equal the original's. The advisory flag softens
    // only a missing copy; a copy that differs is always drift.
    void expectCopy(const PanelDomain& d, const Account& original, const std::string& name,
                    const std::string& domain, const std::string& source, bool advisory) {
        const Account* copy = account(domain, name);
        if (copy != nullptr && copy->secret == original.secret && copy->status == original.status)
            return;
        Finding& f = add(Kind::accountCopy, "passwd.db", d.name, joined(name, '@', domain),
                         "a copy of " + joined(source, '@', d.name),
                         copy == nullptr ? "" : "a different password or status");
        f.mailname = source;
        f.other = joined(name, '@', domain);
        f.advisory = advisory && copy == nullptr;
    }

    void checkAccounts(const PanelDomain& d, std::optional<bool> on) {
        if (!host_.accountsReadable)
            return;
        std::set<std::string> domains(d.aliases.begin(), d.aliases.end());
        domains.insert(d.name);
        for (const std::string& domain : domains) {
            const auto found = host_.accounts.find(domain);
            if (found == host_.accounts.end())
                continue;
            // Status is compared only when checkDomainState could tell the state: 0 is on and 1 is
            // off, for the domain and for each of its aliases.
            if (on && found->second.status != (*on ? 0 : 1)) {
                add(Kind::accountStatus, "passwd.db", d.name, domain, *on ? "on" : "off",
                    found->second.status == 0 ? "on" : "off");
            }
            // Accounts at the domain or an alias that no mail name or alias of the panel owns are
            // extra.
            for (const auto& [user, unused] : found->second.users) {
                if (d.ownerOf(user).empty())
                    add(Kind::extraAccount, "passwd.db", d.name, joined(user, '@', domain), "",
                        "an "
                        "account");
            }
        }
        for (const auto& [name, m] : d.mailnames) {
            const Account* original = account(d.name, name);
            if (original == nullptr) {
                missingOriginal(d, name);
                continue;
            }
            // Each mail name must have a copy at every domain alias. Copies for its alias names
            // are only advised, because they depend on when the alias was added.
            for (const std::string& alias : d.aliases)
                expectCopy(d, *original, name, alias, name, false);
            // An alias gets an account only when its mail name had one as the alias was added.
            for (const std::string& local : m.aliases) {
                expectCopy(d, *original, local, d.name, name, true);
                for (const std::string& alias : d.aliases)
                    expectCopy(d, *original, local, alias, name, true);
            }
        }
    }

    // A mail name without its own account: one of its copies can give it back; a mailbox
    // without any account cannot log in until the panel sets a password.
    void missingOriginal(const PanelDomain& d, const std::string& name) {
        // The first domain alias that holds a copy is named as the source to restore from. Without
        // any copy, a finding is made only when .qmail shows the delivery line.
        const std::string address = joined(name, '@', d.name);
        for (const std::string& alias : d.aliases) {
            if (account(alias, name) != nullptr) {
                Finding& f = add(Kind::accountCopy, "passwd.db", d.name, address,
                                 "the account of " + address, "");
                f.mailname = name;
                f.other = joined(name, '@', alias); // the copy it is restored from
                return;
            }
        }
        // .qmail is read by path here, not through a descriptor. An unreadable file or one without
        // the delivery line reports nothing.
        const std::string dotQmail = maildirs_.getMailnameHome(d.name, name) + "/.qmail";
        std::ifstream lines(dotQmail);
        std::string line;
        while (std::getline(lines, line)) {
            if (line == DOTQMAIL_DELIVERY_LINE) {
                // The panel may keep a mailbox nobody logs in to; it alone has the password.
                Finding& f = add(Kind::accountMissing, "passwd.db", d.name, address,
                                 "an account (the mailbox delivers mail)", "");
                f.mailname = name;
                f.advisory = true;
                f.mend = "VOP_PASSWORD=... mailvane --set-password --domain-name=" + d.name +
                         " --mailname=" + name + " (a password cannot be recovered)";
                return;
            }
        }
    }

    // A domain alias's DomainKeys key is a copy of its domain's.
    void checkKeys(const PanelDomain& d) {
        // The key is read byte for byte, and only when it is a regular file. A domain without a
        // key of its own skips its aliases entirely; an alias without one is reported with an
        // empty found.
        const auto key = [](const std::string& domain) -> std::optional<std::string> {
            const std::string path = "/etc/domainkeys/" + domain + "/default";
            const Entry e = inspect(path);
            if (!e.exists || !S_ISREG(e.mode))
                return std::nullopt;
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::optional<std::string> own = key(d.name);
        if (!own)
            return;
        for (const std::string& alias : d.aliases) {
            const std::optional<std::string> copy = key(alias);
            if (copy == own)
                continue;
            Finding& f =
                add(Kind::domainKey, "domainkeys", d.name, "/etc/domainkeys/" + alias + "/default",
                    "a copy of the key of " + d.name, copy ? "a different key" : "");
            f.other = alias;
        }
    }

    // The panel domain a domain name or domain alias belongs to, or null.
    const PanelDomain* domainOf(const std::string& name) const {
        for (const auto& [domainName, d] : panel_.domains) {
            if (domainName == name ||
                std::find(d.aliases.begin(), d.aliases.end(), name) != d.aliases.end())
                return &d;
        }
        return nullptr;
    }

    // Handlers bound to a mail name or domain the panel does not have: what a removal that
    // stopped half-way leaves in the handler tree, still run for mail to that name.
    void checkHandlers() {
        UniqueFd fd = openDirectoryAt(AT_FDCWD, HANDLERS_INFO_D);
        DirPtr dir = streamDirectory(fd);
        const std::set<std::string> known = panel_.knownDomains();
        // A handler directory that cannot be opened gives no findings.
        while (dir) {
            const dirent* entry = nextEntry(dir.get());
            if (entry == nullptr)
                break;
            const std::string name = entry->d_name;
            // Entries without a handler type, or with the type "global", are not bound to a name.
            // The parameter named after the type holds the bound value.
            const CString type(get_handler_parameter(name.c_str(), "handler-type"));
            if (!type || std::strcmp(type.get(), "global") == 0)
                continue;
            const CString value(get_handler_parameter(name.c_str(), type.get()));
            if (!value)
                continue;
            const std::string bound = value.get();
            const std::string::size_type sign = bound.rfind('@');
            const std::string domain = sign == std::string::npos ? bound : bound.substr(sign + 1);
            const PanelDomain* owner = domainOf(domain);
            if (owner == nullptr) {
                // A handler of a domain the panel does not know is reported only in a whole-host
                // run, and only when panel_.knownDomains() lacks the name.
                if (!wholeHost_ || known.count(domain) != 0)
                    continue;
                Finding& f = add(Kind::orphanHandler, "handlers", "", name, "",
                                 std::string(type.get()) + " " + bound);
                f.mend = "mailvane --remove-handler for " + bound +
                         " (the panel does not know its domain)";
                f.other = name;
                continue;
            }
            // A domain handler passes. An address handler is reported when no mail name or alias
            // owns its local part.
            if (sign == std::string::npos || !owner->ownerOf(bound.substr(0, sign)).empty())
                continue;
            Finding& f = add(Kind::orphanHandler, "handlers", owner->name, name, "",
                             std::string(type.get()) + " " + bound);
            f.other = name;
        }
    }

    // The tables of this system that main.cf names: smtpd defers every session while one of
    // them is missing.
    void checkServerTables() {
        const char* const zavikDir = "/var/spool/postfix/zavik/";
        mail::postfix::MainCfManager& mainCf = mail::postfix::MainCfManager::getInstance();
        std::set<std::string> seen;
        for (const char* parameter : {"smtpd_recipient_restrictions", "smtpd_sender_restrictions",
                                      "smtpd_client_restrictions", "mynetworks"}) {
            std::istringstream words(mainCf.getStringValue(parameter, false));
            std::string word;
            // Each parameter is split at commas and then at white space. Only "type:path" words
            // whose path starts with zavikDir are checked, each table once through seen.
            while (std::getline(words, word, ',')) {
                std::istringstream parts(word);
                std::string table;
                while (parts >> table) {
                    const std::string::size_type colon = table.find(':');
                    if (colon == std::string::npos ||
                        table.compare(colon + 1, std::strlen(zavikDir), zavikDir) != 0 ||
                        !seen.insert(table).second)
                        continue;
                    const std::string path =
                        table.substr(colon + 1) + (table.compare(0, 5, "hash:") == 0 ? ".db" : "");
                    if (inspect(path).exists)
                        continue;
                    Finding& f = add(Kind::serverTable, "main.cf", "", table,
                                     "the table " + std::string(parameter) + " names", "");
                    f.mend = "mailvane-doctor repair (creates it empty)";
                }
            }
        }
    }

    // Records, homes and accounts of domains the panel does not know.
    void checkUnknownDomains() {
        const std::set<std::string> known = panel_.knownDomains();
        if (host_.virtualDomains.readable) {
            // Any virtual_domains key that the panel does not know is an extra domain.
            for (const auto& [key, value] : host_.virtualDomains.records) {
                if (known.count(key) == 0) {
                    Finding& f = add(Kind::extraRecord, "virtual_domains", "", key, "", value);
                    f.mend = "mailvane --remove-domain --domain-name=" + key;
                }
            }
        }
        if (host_.mailboxes.readable) {
            for (const auto& [key, value] : host_.mailboxes.records) {
                const std::string::size_type sign = key.rfind('@');
                // vmailbox keys without '@' are skipped; the others are judged by the domain after
                // the last '@'.
                if (sign != std::string::npos && known.count(key.substr(sign + 1)) == 0) {
                    Finding& f = add(Kind::extraRecord, "vmailbox", "", key, "", value);
                    f.mend = "mailvane --remove-domain --domain-name=" + key.substr(sign + 1);
                }
            }
        }
        const std::string root = std::string(vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D)) + "/";
        UniqueFd fd = openDirectoryAt(AT_FDCWD, root.c_str());
        DirPtr dir = streamDirectory(fd);
        while (dir) {
            const dirent* entry = nextEntry(dir.get());
            if (entry == nullptr)
                break;
            const std::string name = entry->d_name;
            // Saved mail roots with ".ZavikSaved." in the name are passed over. Every other
            // unknown entry is reported as advisory and never removed.
            if (known.count(name) != 0 || name.find(".ZavikSaved.") != std::string::npos)
                continue;
            Finding& f = add(Kind::orphanHome, "storage", "", root + name, "",
                             "a mail root no panel domain has");
            f.advisory = true;
            f.mend = "left alone (mail is never deleted); remove it by hand once it is not needed";
        }
    }

    // References into the caller's panel and host; they are valid only while the caller keeps
    // those alive.
    const Panel& panel_;
    const Host& host_;
    const bool wholeHost_;
    mail::MaildirManager& maildirs_;
    // Built once by the constructor from the vmailbox and virtual tables; empty when the table is
    // unreadable.
    const ByDomain mailboxesByDomain_;
    const ByDomain aliasesByDomain_;
    std::vector<Finding> findings_;
};

} // namespace

std::vector<Finding> check(const Panel& panel, const Host& host, bool wholeHost) {
    // The Checker lives for this call only, so its references never outlive panel and host.
    return Checker(panel, host, wholeHost).run();
}

std::size_t driftCount(const std::vector<Finding>& findings) {
    // Advisory findings, such as stale quotas, orphan homes, missing accounts and missing alias
    // copies, are left out of the count.
    return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(),
                                                  [](const Finding& f) { return !f.advisory; }));
}

} // namespace doctor
} // namespace zavik
