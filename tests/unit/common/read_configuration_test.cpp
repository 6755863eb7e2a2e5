// The runtime configuration: the reader of the NAME VALUE format on real files, and the
// accessors with their defaults, cache and fixed file path.
#include "common/product_log.h"
#include "common/read_configuration.h"
#include "support/captured.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using mailvane_test::runCaptured;

namespace {

// Creates its own directory under /tmp with mkdtemp and removes it with all its contents on
// destruction; removal errors are ignored, so the destructor does not throw.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/mailvane-conf-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

    // Writes in binary mode so bytes such as the carriage return reach the file unchanged, and
    // returns the full path of the file.
    std::string write(const std::string& name, const std::string& text) const {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::string path_;
};

std::string valueOf(const char* value) {
    return value != nullptr ? value : "(null)";
}

// The read must return 0. The filled configuration is handed back in a ConfPtr, which owns it.
ConfPtr readFile(const std::string& path) {
    ConfPtr conf(conf_new_r());
    EXPECT_EQ(conf_read_file_r(path.c_str(), conf.get()), 0) << path;
    return conf;
}

// Six lines define a value: ZAVIK_MAILNAMES_D, PRODUCT_ROOT_D, INDENTED, SPACED, CR_LINE and LAST.
// Leading blanks, a trailing comment, trailing blanks and a CR are dropped, while inner blanks and
// tabs stay. A name alone, '#' right after the name, only blanks or only a comment after it, a '-'
// in the name, and a line starting with '=' are rejected.
const char kMixedFile[] = "# comment line\n"
                          "   # indented comment\n"
                          "\n"
                          "ZAVIK_MAILNAMES_D   /srv/mail   # where mail lives\n"
                          "PRODUCT_ROOT_D\t/opt/product\n"
                          "  INDENTED value\n"
                          "SPACED  a b\tc  \n"
                          "CR_LINE crvalue\r\n"
                          "NAME_ONLY\n"
                          "HASHED#x\n"
                          "BLANKS_ONLY   \n"
                          "COMMENT_ONLY   # nothing\n"
                          "DASHED-NAME value\n"
                          "=orphan value\n"
                          "LAST no newline at end   ";

} // namespace

TEST(ConfReadFile, ParsesValuesAndSkipsMalformedLines) {
    TempDir dir;
    ConfPtr conf = readFile(dir.write("vop.conf", kMixedFile));
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"ZAVIK_MAILNAMES_D", "/srv/mail"},
        {"PRODUCT_ROOT_D", "/opt/product"},
        {"INDENTED", "value"},
        {"SPACED", "a b\tc"},
        {"CR_LINE", "crvalue"},
        {"LAST", "no newline at end"},
        {"NAME_ONLY", nullptr},
        {"HASHED", nullptr},
        {"BLANKS_ONLY", nullptr},
        {"COMMENT_ONLY", nullptr},
        {"DASHED", nullptr},
        {"DASHED-NAME", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valueOf(conf_get_r(c.name, conf.get())), valueOf(c.expected)) << c.name;
    // Exactly the six valid lines are stored; the rejected ones add no pairs.
    EXPECT_EQ(conf->pairs.size(), 6u);
}

TEST(ConfReadFile, LaterDefinitionWinsAndEveryNameIsFoundAfterGrowth) {
    // Far more names than the first allocation holds, written in descending order, so that the
    // lookups depend on growth and on the sort that the binary search needs.
    std::string text;
    // The names run from V199 down to V100, with value i for name V(100+i); V150 (i = 50) then
    // appears twice more, and the last definition, "second", must win without adding a pair.
    for (int i = 99; i >= 0; --i)
        text += "V" + std::to_string(100 + i) + " value" + std::to_string(i) + "\n";
    text += "V150 first\nV150 second\n";
    TempDir dir;
    ConfPtr conf = readFile(dir.write("many.conf", text));

    EXPECT_EQ(conf->sorted, 1);
    EXPECT_EQ(conf->pairs.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        const std::string name = "V" + std::to_string(100 + i);
        const std::string expected = i == 50 ? "second" : "value" + std::to_string(i);
        EXPECT_EQ(valueOf(conf_get_r(name.c_str(), conf.get())), expected) << name;
    }
    // The absent names sit before, between and after the stored ones in sort order, including
    // prefixes and extensions of real names such as "V" and "V1505".
    for (const char* absent : {"V", "V099", "V1000", "V1505", "V200", "W"})
        EXPECT_EQ(conf_get_r(absent, conf.get()), nullptr) << absent;
}

TEST(ConfReadFile, ReportsOpenAndReadFailuresWithErrno) {
    TempDir dir;
    ConfPtr conf(conf_new_r());
    errno = 0;
    EXPECT_EQ(conf_read_file_r((dir.path() + "/absent.conf").c_str(), conf.get()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A directory opens but cannot be read: the read error is not taken for end of file.
    errno = 0;
    // Reading a directory fails with EISDIR instead of being taken as an empty file.
    EXPECT_EQ(conf_read_file_r(dir.path().c_str(), conf.get()), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST(ConfReadFile, DiagnosticsShowOnlyWhenLevelTwelveIsEnabled) {
    TempDir dir;
    const std::string bad = dir.write("bad.conf", "DASHED-NAME value\nNAME_ONLY\nGOOD yes\n");
    const std::string absent = dir.path() + "/absent.conf";
    // Status 0 shows that GOOD is still found: the malformed lines do not stop the read, and the
    // failed second read keeps the pairs already stored.
    auto read = [&] {
        ConfPtr conf(conf_new_r());
        conf_read_file_r(bad.c_str(), conf.get());
        conf_read_file_r(absent.c_str(), conf.get());
        return conf_get_r("GOOD", conf.get()) != nullptr ? 0 : 1;
    };

    auto quiet = runCaptured(read);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    auto loud = runCaptured([&] {
        // With LogLevel 12 each rejected line and the failed open are reported on both streams;
        // without it, both stay empty.
        LogLevel = 12;
        return read();
    });
    const std::string expected = "Invalid variable definition DASHED-NAME value\n"
                                 "\nExpected a space after variable name\n\n"
                                 "Invalid variable definition NAME_ONLY\n\nExpected a value\n"
                                 "unable to open configuration file " +
                                 absent + ": " + std::strerror(ENOENT) + "\n\n";
    EXPECT_EQ(loud.status, 0);
    EXPECT_EQ(loud.err, expected);
    EXPECT_EQ(loud.out, expected);
}

TEST(ConfSet, AddAndReplaceAfterSortKeepOtherValuesInPlace) {
    ConfPtr conf(conf_new_r());
    ASSERT_TRUE(conf);
    ASSERT_EQ(conf_set_r("M", "m", conf.get()), 0);
    // The pointer to M's value is kept so that it can be compared after 50 more names force growth
    // and conf_finalize_r sorts the pairs.
    const char* m = conf_get_r("M", conf.get());
    for (int i = 0; i < 50; ++i) {
        const std::string name = "Z" + std::to_string(i);
        ASSERT_EQ(conf_set_r(name.c_str(), "z", conf.get()), 0);
    }
    conf_finalize_r(conf.get());
    // Values handed out earlier survive growth and sorting of the pair array.
    EXPECT_EQ(conf_get_r("M", conf.get()), m);
    EXPECT_STREQ(m, "m");

    // A name added after the sort sorts before every other one: found only if the sorted flag
    // was cleared.
    ASSERT_EQ(conf_set_r("A", "a", conf.get()), 0);
    // Adding a name clears the sorted flag, so the lookup cannot rely on the binary search.
    EXPECT_EQ(conf->sorted, 0);
    EXPECT_EQ(valueOf(conf_get_r("A", conf.get())), "a");
    ASSERT_EQ(conf_set_r("Z7", "replaced", conf.get()), 0);
    EXPECT_EQ(valueOf(conf_get_r("Z7", conf.get())), "replaced");
    // Replacing Z7 adds no pair: M, Z0 to Z49 and A make 52.
    EXPECT_EQ(conf->pairs.size(), 52u);
    conf_finalize_r(conf.get());
    for (const char* name : {"A", "M", "Z0", "Z49"})
        EXPECT_NE(conf_get_r(name, conf.get()), nullptr) << name;
}

// The accessors keep process-wide state, so each of these tests runs them in a child process.

TEST(VopConf, DefaultsWhenTheFileIsMissing) {
    // The test needs the fixed path to be absent, so a host that has the file skips it.
    if (access(VOP_CONF_PATH, F_OK) == 0)
        GTEST_SKIP() << VOP_CONF_PATH << " exists on this host";
    auto c = runCaptured([] {
        std::printf("%s|%s|%s|%s\n", vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D),
                    vopConfGetDefaultByIndex(COURIER_IMAP_ROOT_D),
                    vopConfGetDefaultByIndex(HTTPD_SERVICE),
                    vopConfGetDefaultByIndex(PRODUCT_ROOT_D));
        std::printf("%s|%s\n", vopConfGetDefault("ZAVIK_MAILNAMES_D"),
                    vopConfGetDefault("PRODUCT_ROOT_D"));
        // The accessors without Default give null when the file is missing, and the count index,
        // one past the last variable, has no default.
        std::printf("%s|%s|%s\n", valueOf(vopConfGet("ZAVIK_MAILNAMES_D")).c_str(),
                    valueOf(vopConfGetByIndex(ZAVIK_MAILNAMES_D)).c_str(),
                    valueOf(vopConfGetDefaultByIndex(VOP_CONF_COUNT)).c_str());
        // Defaults are never cached and a failed read is not kept, so a later call reads again.
        std::printf("%s|%s\n", valueOf(theVopConfArray[ZAVIK_MAILNAMES_D]).c_str(),
                    theVopConfHash == nullptr ? "unread" : "kept");
        (void)std::fflush(stdout);
        // The failed open left errno set; messlog2 would add its text to the next message.
        errno = 0;
        // Each unknown name gives null and prints its message to both streams, which is why the
        // flush above keeps the earlier lines first on standard output.
        const bool unknownIsNull = vopConfGetDefault("NO_SUCH_VARIABLE") == nullptr &&
                                   vopConfGetDefault("_MAX_POSSIBLE_VOP_CONF_VAR_NAME") == nullptr;
        return unknownIsNull ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0);
    const std::string unknown = "variable 'NO_SUCH_VARIABLE' isn't found neither in "
                                "/etc/vop/vop.conf nor in compile-time defaults\n"
                                "variable '_MAX_POSSIBLE_VOP_CONF_VAR_NAME' isn't found neither "
                                "in /etc/vop/vop.conf nor in compile-time defaults\n";
    EXPECT_EQ(c.out, "/var/qmail/mailnames|/|apache2|/opt/vop\n"
                     "/var/qmail/mailnames|/opt/vop\n"
                     "(null)|(null)|(null)\n"
                     "(null)|unread\n" +
                         unknown);
    EXPECT_EQ(c.err, unknown);
}

TEST(VopConf, FileValuesAreCachedAndDefaultsFillTheRest) {
    TempDir dir;
    const std::string file =
        dir.write("vop.conf", "ZAVIK_MAILNAMES_D   /srv/mail   # moved\nNO_RESTART_DAEMON 1\n");
    auto c = runCaptured([&] {
        ConfPtr conf(conf_new_r());
        if (conf_read_file_r(file.c_str(), conf.get()) != 0)
            return 2;
        // Putting the parsed configuration into theVopConfHash makes the accessors use its pairs
        // instead of the fixed path; ownership passes to the global.
        theVopConfHash = conf.release();
        const char* root = vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D);
        std::printf("%s|%s|%s\n", root, vopConfGetDefault("ZAVIK_MAILNAMES_D"),
                    vopConfGetDefaultByIndex(PRODUCT_ROOT_D));
        // vopConfGet and vopConfGetByIndex return only values from the file, so PRODUCT_ROOT_D is
        // null for them even though a default exists.
        std::printf("%s|%s|%s\n", valueOf(vopConfGet("NO_RESTART_DAEMON")).c_str(),
                    valueOf(vopConfGet("PRODUCT_ROOT_D")).c_str(),
                    valueOf(vopConfGetByIndex(PRODUCT_ROOT_D)).c_str());
        // The file value is cached in theVopConfArray by index as the same pointer, while the
        // default returned for PRODUCT_ROOT_D is not cached.
        std::printf("%s|%s\n", theVopConfArray[ZAVIK_MAILNAMES_D] == root ? "cached" : "not",
                    valueOf(theVopConfArray[PRODUCT_ROOT_D]).c_str());
        return 0;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "/srv/mail|/srv/mail|/opt/vop\n"
                     "1|(null)|(null)\n"
                     "cached|(null)\n");
    EXPECT_EQ(c.err, "");
}

TEST(VopConf, ReadsTheFixedPathAndRetriesUntilItAppears) {
    // A private mount namespace with an empty /etc lets the child create the fixed path without
    // touching the host.
    auto c = runCaptured([] {
        // / is made private recursively before /etc is mounted, so the tmpfs stays inside the
        // child's namespace; 77 marks a missing privilege and skips the test.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0)
            return 77;
        // No file yet, so the default is printed; once the file is written it is read, and
        // rewriting it afterwards no longer changes the value.
        std::printf("%s\n", vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D));
        mkdir("/etc/vop", 0755);
        std::ofstream("/etc/vop/vop.conf") << "ZAVIK_MAILNAMES_D /srv/mail\n";
        std::printf("%s\n", vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D));
        std::ofstream("/etc/vop/vop.conf") << "ZAVIK_MAILNAMES_D /changed\n";
        std::printf("%s\n", vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D));
        return 0;
    });
    if (c.status == 77)
        GTEST_SKIP() << "no privilege for a private mount namespace";
    EXPECT_EQ(c.status, 0);
    // Read once it exists, then kept for the rest of the process.
    EXPECT_EQ(c.out, "/var/qmail/mailnames\n/srv/mail\n/srv/mail\n");
    EXPECT_EQ(c.err, "");
}
