// The maintenance operations of the mail authentication database on the sandbox's fixed paths:
// re-creating the spool database gives the schema, owner and modes the mail host has, and the
// server style is read from the product's "mailvane --features" under the product root.
#include "common/features.h"
#include "mail/mail_authenticate.h"
#include "support/files.h"

#include "mail/mail_auth_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace mailvane_test;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Checks two maintenance operations against the fixed host paths. The first test captures the
// spool database's schema and stores an account in it. It then lets mailAuthDBInitStyle(1)
// re-create the file and compares schema, emptiness, owner, group and modes with the host's. The
// second test installs a stub feature-listing script under the default product root and checks the
// style mailAuthDBDetectStyle returns, and the messages it logs, for each feature text.
const std::string spoolDb = MAIL_AUTH_DB_PATH_STYLE1;

// Rows of sqlite_master sorted by name, so two files with the same tables, indexes and SQL compare
// equal whatever order they were created in.
std::vector<std::string> schemaOf(const std::string& path) {
    return queryRows(path, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
}

TEST(AuthDbSpool, InitStyleOneRecreatesTheSpoolDatabaseAsTheHostHasIt) {
    LogCapture log;
    mailAuthDBSelectStyle(0);
    const std::vector<std::string> hostSchema = schemaOf(spoolDb);
    ASSERT_FALSE(hostSchema.empty());
    mailAuthDBSelectStyle(1);
    // An account is stored first so the emptiness check below shows the init replaced the file
    // instead of keeping its rows.
    ASSERT_EQ(mailAuthSet("alice", "a.test", "pw", 0), 0);

    // Init is called with style 0 selected to show that mailAuthDBInitStyle(1) itself switches
    // mailAuthDB to the spool path.
    mailAuthDBSelectStyle(0);
    EXPECT_EQ(mailAuthDBInitStyle(1), 0);
    EXPECT_EQ(mailAuthDB, spoolDb);
    EXPECT_EQ(schemaOf(spoolDb), hostSchema);
    EXPECT_THAT(accounts(spoolDb), IsEmpty());

    const passwd* postfix = getpwnam("postfix");
    ASSERT_NE(postfix, nullptr);
    // Both the spool directory and the file must be owned by the postfix user and group 0 with
    // exactly these bits; masking with 07777 drops the file-type bits of st_mode.
    for (const auto& [path, mode] :
         {std::pair{std::string("/var/spool/postfix/zavik"), 0770u}, std::pair{spoolDb, 0460u}}) {
        const struct stat st = lstatOf(path);
        EXPECT_EQ(st.st_uid, postfix->pw_uid) << path;
        EXPECT_EQ(st.st_gid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    // A write after re-creation shows the new file holds a working schema; the domains are deleted
    // afterwards so the shared spool file is left without rows.
    EXPECT_EQ(mailAuthSet("bob", "b.test", "pw", 0), 0);
    EXPECT_THAT(accounts(spoolDb), ElementsAre("bob@b.test|pw|<null>|0|0"));
    EXPECT_THAT(log.take(), IsEmpty());
    execSql(spoolDb, "DELETE FROM domains");
}

// The product's own feature line, as print_feature writes it.
std::string featureLine(const char* name, const char* value) {
    // print_feature writes to standard output, so its text is captured, keeping the first case in
    // the real format.
    return runCaptured([&] { return print_feature(name, value); }).out;
}

TEST(AuthDbSpool, DetectStyleReadsTheServerFromTheFeatureList) {
    // The default product root is one of the sandbox's fresh directories.
    const std::string sbin = "/opt/vop/admin/sbin";
    ASSERT_EQ(system(("mkdir -p " + sbin).c_str()), 0);
    const std::string output = sbin + "/features.txt";
    // The stub answers only to --features, printing whatever the current case wrote to
    // features.txt.
    writeFile(sbin + "/mailvane", "#!/bin/sh\n[ \"$1\" = --features ] && cat " + output + "\n");
    chmod((sbin + "/mailvane").c_str(), 0755);

    const std::string unknown = "6: Unable to determine mail server type from ``mailvane "
                                "--features''";
    // Unknown or unparseable lines are skipped and logged; when no known server remains, the
    // unknown-server message follows and -1 is returned. The third case shows a later known value
    // still decides after a skipped one.
    const struct {
        std::string lines;
        int style;
        std::vector<std::string> messages;
    } cases[] = {
        {featureLine("SMTP_Server_package", "qmail") + featureLine("SMTP_Server", "Postfix"),
         1,
         {}},
        {"$features['SMTP_Server'] = 'QMAIL';\n", 0, {}},
        {"$features['SMTP_Server'] = 'Exim';\n$features['SMTP_Server'] = 'qmail';\n",
         0,
         {"6: Unknown server style \"Exim\", skipped"}},
        {"$features['SMTP_Server'] = none;\n",
         -1,
         {"6: Unparseable line \"$features['SMTP_Server'] = none;\", skipped", unknown}},
        {"$features['SMTP_Server'] = '';\n",
         -1,
         {"6: Unknown server style \"\", skipped", unknown}},
        {featureLine("Mail_Send", "true"), -1, {unknown}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        writeFile(output, c.lines);
        LogCapture log;
        EXPECT_EQ(mailAuthDBDetectStyle(), c.style);
        EXPECT_EQ(log.take(), c.messages);
    }

    // With the stub gone the command cannot run, which gives the same -1 and message as output
    // naming no server.
    unlink((sbin + "/mailvane").c_str());
    LogCapture log;
    EXPECT_EQ(mailAuthDBDetectStyle(), -1);
    EXPECT_THAT(log.take(), ElementsAre(unknown));
    unlink(output.c_str());
}

} // namespace
