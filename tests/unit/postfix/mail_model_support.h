// Fixture for the sandboxed tests of the domain and mail name managers: the five system tables
// rebuilt empty, an empty panel database and an empty mail-names root before every test (and the
// tables left empty after it, for whatever runs next), panel rows written through the server's
// root account, and tables read back with postmap by hand.
#ifndef MAILVANE_TESTS_UNIT_POSTFIX_MAIL_MODEL_SUPPORT_H
#define MAILVANE_TESTS_UNIT_POSTFIX_MAIL_MODEL_SUPPORT_H

#include "mail/mail_storage_support.h"
#include "mysql/panel_support.h"
#include "postfix/tables_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mailvane_test {

// A system table of the mail model, by its file name below the table directory.
class SystemTable {
public:
    explicit SystemTable(const std::string& file)
        : path_(tableDir + file), name_("hash:" + path_) {}

    const std::string& name() const { return name_; }

    // Builds the table by hand from records (none: an empty table).
    void create(const Records& records = {}) const { buildTableByHand(path_, name_, records); }

    Records dump() const { return dumpTableByHand(name_); }

private:
    std::string path_;
    std::string name_;
};

class MailModelTest : public testing::Test {
protected:
    void SetUp() override {
        for (const SystemTable* table : all()) {
            table->create();
        }
        for (const char* panelTable : {"mail_aliases", "mail", "domainaliases", "domains"}) {
            panel.exec(std::string("DELETE FROM ") + panelTable);
        }
        emptyMailnamesRoot();
    }

    void TearDown() override {
        for (const SystemTable* table : all()) {
            table->create();
        }
        emptyMailnamesRoot();
    }

    long addDomain(const std::string& name) {
        panel.exec("INSERT INTO domains (name) VALUES (" + hexLiteral(name) + ")");
        return std::stol(panel.scalar("SELECT LAST_INSERT_ID()"));
    }
    void addDomainAlias(long domain, const std::string& name) {
        panel.exec("INSERT INTO domainaliases (name, dom_id) VALUES (" + hexLiteral(name) + ", " +
                   std::to_string(domain) + ")");
    }
    long addMail(long domain, const std::string& name) {
        panel.exec("INSERT INTO mail (mail_name, dom_id) VALUES (" + hexLiteral(name) + ", " +
                   std::to_string(domain) + ")");
        return std::stol(panel.scalar("SELECT LAST_INSERT_ID()"));
    }
    void addMailAlias(long mail, const std::string& alias) {
        panel.exec("INSERT INTO mail_aliases (alias, mn_id) VALUES (" + hexLiteral(alias) + ", " +
                   std::to_string(mail) + ")");
    }

    // Every table's records, in the order of all().
    std::vector<Records> snapshot() const {
        std::vector<Records> out;
        for (const SystemTable* table : all()) {
            out.push_back(table->dump());
        }
        return out;
    }

    // The names directly below dir, sorted; a missing dir has none.
    static std::vector<std::string> entries(const std::string& dir) {
        std::vector<std::string> names;
        if (!std::filesystem::exists(dir)) {
            return names;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<const SystemTable*> all() const {
        return {&virtualDomains, &virtualAliases, &virtualMailboxes, &localAliases, &blackLists};
    }

    RootDb panel;
    const SystemTable virtualDomains{"virtual_domains"};
    const SystemTable virtualAliases{"virtual"};
    const SystemTable virtualMailboxes{"vmailbox"};
    const SystemTable localAliases{"aliases"};
    const SystemTable blackLists{"blacklists"};
};

// The six standard addresses of a domain, as records.
inline Records standardAddresses(const std::string& domain) {
    Records records;
    for (const char* name :
         {"postmaster", "mailer-daemon", "root", "anonymous", "drweb", "kluser"}) {
        records[std::string(name) + "@" + domain] = std::string(name) + "@localhost.localdomain";
    }
    return records;
}

inline Records merged(Records a, const Records& b) {
    for (const auto& [key, value] : b) {
        a[key] = value;
    }
    return a;
}

} // namespace mailvane_test

#endif
