// The DomainKeys store on the sandbox's own /etc/domainkeys with the real popuser account: keys
// made by openssl, installed for lists of domains and read back by openssl as popuser (the
// signer's group), uploaded sources that are links, hard links, FIFOs or missing, domain names
// that would leave the store, removal, the enabled check and cloning. Every test starts from an
// empty /etc/domainkeys; messages are checked in a child process, as the functions print them.
#include "mail/domain_keys.h"

#include "mail/config_files_support.h"
#include "mail/mail_storage_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace mailvane_test;

namespace {

const std::string kStore = DOMAINKEYS_ROOT_D;

std::string keyOf(const std::string& domain) {
    return kStore + "/" + domain + "/default";
}

// A fresh 1024-bit RSA private key at path, root's with mode 0600.
void generateKey(const std::string& path) {
    const Captured run = runProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                     "rsa_keygen_bits:1024", "-out", path});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

// Whether openssl, run as user with group, finds the key file at path a valid private key.
testing::AssertionResult validKeyFor(const std::string& user, const std::string& group,
                                     const std::string& path) {
    const Captured run =
        runProgramAs(user, group, {"openssl", "pkey", "-in", path, "-check", "-noout"});
    if (run.status == 0 && run.out.find("Key is valid") != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "openssl as " << user << " on " << path << ": " << run.status << " " << run.err;
}

// The result of fn in a child, as its exit status (255 for -1), with the messages.
Captured inChild(const std::function<int()>& fn) {
    return runCaptured([&] { return fn() & 0xff; });
}

class DomainKeys : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("MAILVANE_SANDBOX"), nullptr) << "runs only inside scripts/sandbox";
        emptyDirectory(kStore);
        generateKey(key);
        generateKey(otherKey);
    }
    void TearDown() override { emptyDirectory(kStore); }

    TempDir upload;
    const std::string key = upload / "key.pem";
    const std::string otherKey = upload / "other.pem";
};

// The list's domains, in lower case, each get a copy of the key: root:popuser 0440 in a root
// directory of mode 0755 (whatever the umask), nothing else in the store. openssl reads it as
// popuser and finds it valid; another user cannot read it at all.
TEST_F(DomainKeys, SetsTheKeyOfEveryDomainOfTheList) {
    const Captured run = inChild([&] {
        umask(077);
        return set_domain_key("A.Test,b.test", key.c_str());
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(treeOf(kStore), (std::vector<std::string>{
                                  "a.test root:root 0755", "a.test/default root:popuser 0440",
                                  "b.test root:root 0755", "b.test/default root:popuser 0440"}));
    for (const std::string domain : {"a.test", "b.test"}) {
        EXPECT_EQ(readFile(keyOf(domain)), readFile(key));
        EXPECT_TRUE(validKeyFor("popuser", "popuser", keyOf(domain)));
        EXPECT_FALSE(validKeyFor("nobody", "nogroup", keyOf(domain)));
    }
    EXPECT_EQ(listDir(upload.path()), "key.pem other.pem") << "the upload is the caller's";
}

// A key set again replaces the old one whole, with the store's owner and mode whatever the old
// file had.
TEST_F(DomainKeys, ANewKeyReplacesTheOldOne) {
    ASSERT_EQ(set_domain_key("a.test", key.c_str()), 0);
    ASSERT_EQ(chmod(keyOf("a.test").c_str(), 0644), 0);
    ASSERT_EQ(set_domain_key("a.test", otherKey.c_str()), 0);
    EXPECT_EQ(readFile(keyOf("a.test")), readFile(otherKey));
    EXPECT_EQ(ownership(keyOf("a.test")), "root:popuser 0440");
    EXPECT_TRUE(validKeyFor("popuser", "popuser", keyOf("a.test")));
    EXPECT_EQ(listDir(kStore + "/a.test"), "default");
}

// An uploaded source that is not a regular file of its own fails before anything is created:
// a planted link to a root-only key is never copied into a file popuser can read.
TEST_F(DomainKeys, SourcesThatAreNotPlainFilesAreRefused) {
    const std::string symlinked = upload / "symlinked";
    const std::string hardlinked = upload / "hardlinked";
    const std::string fifo = upload / "fifo";
    const std::string missing = upload / "missing";
    ASSERT_EQ(symlink(key.c_str(), symlinked.c_str()), 0);
    ASSERT_EQ(link(otherKey.c_str(), hardlinked.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string source;
        std::string message;
    } cases[] = {
        {missing, "No source file '" + missing + "': " + std::strerror(ENOENT)},
        {symlinked, "Source file '" + symlinked +
                        "' is a symbolic link; a key is not copied through a link\n"},
        {hardlinked,
         "Source file '" + hardlinked + "' has more than one link; a key is not copied from it\n"},
        {fifo, "Source file '" + fifo + "' is not a regular file\n"},
        {upload.path(), "Source file '" + upload.path() + "' is not a regular file\n"},
    };
    for (const auto& c : cases) {
        const Captured run = inChild([&] { return set_domain_key("a.test", c.source.c_str()); });
        EXPECT_EQ(run.status, 255) << c.source;
        EXPECT_TRUE(startsWith(run.err, c.message));
        EXPECT_EQ(listDir(kStore), "") << c.source;
    }
    EXPECT_EQ(ownership(key), "root:root 0600");
    EXPECT_EQ(ownership(otherKey), "root:root 0600");
}

// A domain that cannot stand as one directory name below the store, or that makes a path over
// 4095 characters, fails on its own: nothing is created for it, the other domains of the list
// are set, and the result is -1.
TEST_F(DomainKeys, RefusedDomainsFailOnTheirOwn) {
    const std::string tooLong(4080, 'd');
    const std::string fileTooLong(4075, 'f');
    const struct {
        std::string list;
        int status;
        std::string created;
        std::string messages;
    } cases[] = {
        {"", 0, "", ""},
        {"..,good.test,x/y", 255, "good.test",
         "Invalid domain name '..': a file name cannot be \".\" or \"..\"\n"
         "Invalid domain name 'x/y': a file name cannot contain \"/\"\n"},
        {".,Other.Test,", 255, "other.test",
         "Invalid domain name '.': a file name cannot be \".\" or \"..\"\n"
         "Invalid domain name '': a file name cannot be empty\n"},
        {tooLong + "," + fileTooLong + ",last.test", 255, "last.test",
         "Domain name '" + tooLong +
             "' is too long to be stored in /etc/domainkeys\n"
             "File name 'default' is too long to be stored in /etc/domainkeys/" +
             fileTooLong + "\n"},
    };
    for (const auto& c : cases) {
        const Captured run = inChild([&] { return set_domain_key(c.list.c_str(), key.c_str()); });
        EXPECT_EQ(run.status, c.status) << c.list.substr(0, 40);
        EXPECT_EQ(run.err, c.messages);
        EXPECT_EQ(listDir(kStore), c.created);
        if (!c.created.empty()) {
            EXPECT_EQ(readFile(keyOf(c.created)), readFile(key));
        }
        emptyDirectory(kStore);
    }
}

// A failure inside the copy ends the process: here the domain's directory name is taken by a
// file, so no temporary file can be made beside the key.
TEST_F(DomainKeys, ACopyFailureEndsTheProcess) {
    writeFile(kStore + "/file.test", "not a directory\n");
    const Captured run = inChild([&] { return set_domain_key("file.test,b.test", key.c_str()); });
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(startsWith(run.err, "copy_file_atomic(" + key + " -> " + keyOf("file.test") +
                                        "): mkstemp failed\n"));
    EXPECT_EQ(listDir(kStore), "file.test");
}

// Removal takes the listed domains' directories with everything in them, and no more: a domain
// without a key succeeds, a refused name fails without touching the store, and a link standing
// for a domain directory is removed, not what it leads to.
TEST_F(DomainKeys, RemoveTakesTheListedDomainsOnly) {
    ASSERT_EQ(set_domain_key("a.test,b.test,c.test", key.c_str()), 0);
    writeFile(kStore + "/a.test/extra", "x");
    TempDir elsewhere;
    writeFile(elsewhere / "keep", "keep");
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (kStore + "/link.test").c_str()), 0);

    EXPECT_EQ(remove_domain_key("A.Test,b.test,none.test,link.test"), 0);
    EXPECT_EQ(listDir(kStore), "c.test");
    EXPECT_EQ(readFile(elsewhere / "keep"), "keep");

    const struct {
        std::string list;
        int status;
        std::string left;
        std::string messages;
    } cases[] = {
        {"", 0, "c.test", ""},
        {"..", 255, "c.test", "Invalid domain name '..': a file name cannot be \".\" or \"..\"\n"},
        {".", 255, "c.test", "Invalid domain name '.': a file name cannot be \".\" or \"..\"\n"},
        {"c.test,", 255, "", "Invalid domain name '': a file name cannot be empty\n"},
    };
    for (const auto& c : cases) {
        const Captured run = inChild([&] { return remove_domain_key(c.list.c_str()); });
        EXPECT_EQ(run.status, c.status) << c.list;
        EXPECT_EQ(run.err, c.messages);
        EXPECT_EQ(listDir(kStore), c.left) << c.list;
    }
    EXPECT_TRUE(S_ISDIR(lstatOf(kStore).st_mode));
}

TEST_F(DomainKeys, EnabledOnlyWithARegularKeyFile) {
    ASSERT_EQ(set_domain_key("key.test,linked.test", key.c_str()), 0);
    ASSERT_EQ(unlink(keyOf("linked.test").c_str()), 0);
    ASSERT_EQ(symlink(key.c_str(), keyOf("linked.test").c_str()), 0);
    ASSERT_EQ(mkdir((kStore + "/dir.test").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(keyOf("dir.test").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((kStore + "/empty.test").c_str(), 0755), 0);
    const struct {
        const char* domain;
        int enabled;
    } cases[] = {
        {"key.test", 1},   {"KEY.TEST", 1},  {"linked.test", 0}, {"dir.test", 0},
        {"empty.test", 0}, {"none.test", 0}, {"..", 0},          {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(domainkeys_enabled(c.domain), c.enabled) << (c.domain ? c.domain : "(null)");
}

// Cloning copies a domain's key to every domain of a list; a domain without a regular key file
// has nothing to copy and creates nothing; a name that cannot have a key file fails.
TEST_F(DomainKeys, CloneCopiesAnExistingKeyOnly) {
    ASSERT_EQ(set_domain_key("from.test", key.c_str()), 0);
    ASSERT_EQ(clone_domain_key("From.Test", "alias.test,Second.test"), 0);
    for (const std::string domain : {"alias.test", "second.test"}) {
        EXPECT_EQ(readFile(keyOf(domain)), readFile(key));
        EXPECT_EQ(ownership(keyOf(domain)), "root:popuser 0440");
        EXPECT_TRUE(validKeyFor("popuser", "popuser", keyOf(domain)));
    }
    // Cloned onto itself, the key stays whole.
    ASSERT_EQ(clone_domain_key("from.test", "from.test"), 0);
    EXPECT_EQ(readFile(keyOf("from.test")), readFile(key));

    ASSERT_EQ(mkdir((kStore + "/linked.test").c_str(), 0755), 0);
    ASSERT_EQ(symlink(key.c_str(), keyOf("linked.test").c_str()), 0);
    const std::string before = listDir(kStore);
    EXPECT_EQ(clone_domain_key("none.test", "new.test"), 0);
    EXPECT_EQ(clone_domain_key("linked.test", "new.test"), 0);
    EXPECT_EQ(listDir(kStore), before);

    const Captured refused = inChild([] { return clone_domain_key("..", "new.test"); });
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "Invalid domain name '..': a file name cannot be \".\" or \"..\"\n"
                           "Cannot get domainkeys key file for ..\n");
    EXPECT_EQ(listDir(kStore), before);
}

} // namespace
