// Test support for the Maildir++ quota code, most of it for inside the sandbox: mailbox homes
// made by the storage manager (popuser's, on the sandbox's /var/qmail/mailnames), attachments
// of a given size, panel rows for domains, their default limit and their mail names, a quota
// file's lines read back, and a child that runs as popuser.
#ifndef MAILVANE_TESTS_UNIT_MAIL_QUOTA_SUPPORT_H
#define MAILVANE_TESTS_UNIT_MAIL_QUOTA_SUPPORT_H

#include "mail/MaildirManager.h"
#include "mysql/panel_support.h"
#include "support/files.h"

#include "mail/mail_storage_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <functional>
#include <stdexcept>
#include <string>

namespace mailvane_test {

inline std::string homeOf(const std::string& domain, const std::string& mailname) {
    return kMailnamesRoot + "/" + domain + "/" + mailname;
}

// A fresh domain root and home, as the storage manager makes them (with an empty
// "@attachments"); whatever the domain held before is gone.
inline std::string freshHome(const std::string& domain, const std::string& mailname) {
    auto& manager = zavik::mail::MaildirManager::getInstance();
    manager.removeDomainRoot(domain);
    manager.createDomainRoot(domain);
    manager.createMailnameHome(domain, mailname);
    return homeOf(domain, mailname);
}

inline std::string firstLine(const std::string& path) {
    const std::string text = readFile(path);
    return text.substr(0, text.find('\n'));
}

// The apparent size of path itself and of the files in it (one level, as the tests fill it).
inline long long apparentSize(const std::string& dir) {
    long long total = lstatOf(dir).st_size;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        total += lstatOf(entry.path().string()).st_size;
    return total;
}

// Puts a file into the "@attachments" of home, sized so that the directory and the file take
// total bytes together.
inline void fillAttachments(const std::string& home, long long total) {
    const std::string dir = home + "/@attachments";
    const std::string file = dir + "/letter.pdf";
    writeFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), total - apparentSize(dir)), 0);
    ASSERT_EQ(apparentSize(dir), total);
}

// A fresh home whose "@attachments" takes attachments bytes; a negative size means the home
// has no "@attachments" at all.
inline std::string freshHomeWithAttachments(const std::string& domain, const std::string& mailname,
                                            long long attachments) {
    const std::string home = freshHome(domain, mailname);
    if (attachments < 0)
        std::filesystem::remove(home + "/@attachments");
    else
        fillAttachments(home, attachments);
    return home;
}

// A test on the mail name "box" of domain, given a fresh home before each test.
class FreshBoxTest : public testing::Test {
protected:
    explicit FreshBoxTest(std::string domain) : domain_(std::move(domain)) {}
    void SetUp() override { home = freshHome(domain_, "box"); }
    std::string maildirsize() const { return home + "/Maildir/maildirsize"; }

    std::string home;

private:
    std::string domain_;
};

inline std::string workingDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

struct MailUser {
    uid_t uid;
    gid_t gid;
};

inline MailUser popuser() {
    const passwd* pw = getpwnam("popuser");
    if (pw == nullptr)
        throw std::runtime_error("no popuser in the sandbox");
    return {pw->pw_uid, pw->pw_gid};
}

// Rows of the panel database for a domain and its mail names; everything of a domain of the
// same name is removed first. Values are written as hex literals, never through the code under
// test.
class PanelQuotaRows {
public:
    // The domain, with the default mailbox limit text (null: no limit row). Its id.
    long addDomain(const std::string& name, const char* limit) {
        removeDomain(name);
        db_.exec("INSERT INTO domains (name) VALUES (" + hexLiteral(name) + ")");
        const long id = std::stol(db_.scalar("SELECT LAST_INSERT_ID()"));
        if (limit != nullptr) {
            // Limits rows share the domain's id, so they are removed together.
            db_.exec("INSERT INTO Limits (id, limit_name, value) VALUES (" + std::to_string(id) +
                     ", 'mbox_quota', " + hexLiteral(limit) + ")");
            db_.exec("UPDATE domains SET limits_id = id WHERE id = " + std::to_string(id));
        }
        return id;
    }
    // A mail name with its own limit text (null: SQL NULL).
    void addMail(long domain, const std::string& name, const char* limit) {
        db_.exec("INSERT INTO mail (mail_name, dom_id, mbox_quota) VALUES (" + hexLiteral(name) +
                 ", " + std::to_string(domain) + ", " +
                 (limit != nullptr ? std::string(limit) : "NULL") + ")");
    }
    void removeDomain(const std::string& name) {
        const std::string match = "(SELECT id FROM domains WHERE name = " + hexLiteral(name) + ")";
        db_.exec("DELETE FROM mail WHERE dom_id IN " + match);
        db_.exec("DELETE FROM Limits WHERE id IN " + match);
        db_.exec("DELETE FROM domains WHERE name = " + hexLiteral(name));
    }

private:
    RootDb db_;
};

// Runs body in a child as popuser (its group only), in dir.
inline Captured asPopuser(const std::string& dir, const std::function<int()>& body) {
    const MailUser user = popuser();
    return runCaptured([&] {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0 ||
            chdir(dir.c_str()) != 0)
            return 120;
        return body();
    });
}

} // namespace mailvane_test

#endif
