// Mail storage directories on the sandbox's own /var/qmail/mailnames, with the real popuser:
// layout, owners and modes, repair, backups, removal and renames, names that are not one path
// component, links planted by the mail user, and a host without popuser or with a read-only
// mail-names root.
#include "mail/MaildirManager.h"

#include "common/ExSystemError.h"
#include "mail/mail_storage_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using namespace mailvane_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

namespace bfs = boost::filesystem;
using zavik::mail::MaildirManager;

const std::string kDomain = "example.test";
// Path of the domain directory the tests create below the mail-names root.
const std::string kDomainRoot = kMailnamesRoot + "/" + kDomain;

// The tree of a fresh home "john" (domain root not shown).
std::vector<std::string> freshHome(const std::string& home = "john") {
    // The home and its nine subdirectories, each popuser:popuser 0700. Its callers add the
    // domain-root line themselves.
    std::vector<std::string> lines;
    for (const char* dir : {"", "/@attachments", "/Maildir", "/Maildir/.Spam", "/Maildir/.Spam/cur",
                            "/Maildir/.Spam/new", "/Maildir/.Spam/tmp", "/Maildir/cur",
                            "/Maildir/new", "/Maildir/tmp"})
        lines.push_back(kDomain + "/" + home + dir + " popuser:popuser 0700");
    return lines;
}

// The joined list is sorted, so callers can give the parts in any order.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
}

// The error number a file-system error carries, or -1 when op threw nothing of that type.
int errorOf(const std::function<void()>& op, std::string* what = nullptr) {
    // Only boost filesystem_error is caught; any other exception reaches the test itself.
    try {
        op();
    } catch (const bfs::filesystem_error& e) {
        if (what != nullptr)
            *what = e.what();
        return e.code().value();
    }
    return -1;
}

mode_t currentUmask() {
    // umask cannot be read without being set, so it is set to 0 and then put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// SetUp sets the umask to 022 and TearDown restores the saved one. The tests then check that 022
// is still in place after each call, so the manager puts back any umask it changes.
class MaildirManagerTest : public testing::Test {
protected:
    void SetUp() override {
        emptyMailnamesRoot();
        savedUmask_ = umask(022);
    }
    void TearDown() override {
        umask(savedUmask_);
        emptyMailnamesRoot();
    }

    // Every test uses the same shared instance.
    MaildirManager& manager() { return MaildirManager::getInstance(); }

private:
    mode_t savedUmask_ = 0;
};

TEST_F(MaildirManagerTest, PathsAreTheNamesAsGivenBelowTheMailnamesRoot) {
    // These paths keep names as given, case and non-ASCII included. They are not converted as
    // get_mailhome_path converts a domain.
    EXPECT_EQ(manager().getDomainRoot("Bücher.Example"), kMailnamesRoot + "/Bücher.Example");
    EXPECT_EQ(manager().getDomainRelativeRoot("Bücher.Example"), "Bücher.Example");
    EXPECT_EQ(manager().getMailnameHome("example.test", "John.Doe"),
              kMailnamesRoot + "/example.test/John.Doe");
    EXPECT_EQ(manager().getMailnameRelativeHome("example.test", "John.Doe"),
              "example.test/John.Doe");
    // The owner ids come from popuser's passwd entry.
    EXPECT_EQ(manager().getUid(), getpwnam("popuser")->pw_uid);
    EXPECT_EQ(manager().getGid(), getpwnam("popuser")->pw_gid);
}

TEST_F(MaildirManagerTest, NamesThatAreNotOneComponentAreRefusedBeforeAnythingIsTouched) {
    manager().createMailnameHome(kDomain, "john");
    // The whole /var/qmail tree is taken before the bad names and compared after each one, so a
    // refusal may touch nothing.
    const std::vector<std::string> before = treeOf("/var/qmail");

    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL: "x\0y"s is three bytes, where a plain literal would
    // stop at "x".
    for (const std::string& bad : {""s, "."s, ".."s, "a/b"s, "../../etc"s, "x\0y"s}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        const std::vector<std::function<void()>> byDomain = {
            [&] { manager().getDomainRoot(bad); },
            [&] { manager().getDomainRelativeRoot(bad); },
            [&] { manager().createDomainRoot(bad); },
            [&] { manager().createMailnameHome(bad, "john"); },
            [&] { manager().removeDomainRoot(bad); },
            [&] { manager().removeMailnameHome(bad, "john"); },
            [&] { manager().backupDomainRoot(bad); },
            [&] { manager().backupMailnameHome(bad, "john"); },
            [&] { manager().renameDomainRoot(kDomain, bad); },
            [&] { manager().renameDomainRoot(bad, kDomain); },
        };
        const std::vector<std::function<void()>> byMailname = {
            [&] { manager().getMailnameHome(kDomain, bad); },
            [&] { manager().getMailnameRelativeHome(kDomain, bad); },
            [&] { manager().createMailnameHome(kDomain, bad); },
            [&] { manager().removeMailnameHome(kDomain, bad); },
            [&] { manager().backupMailnameHome(kDomain, bad); },
            [&] { manager().renameMailnameHome(kDomain, "john", bad); },
            [&] { manager().renameMailnameHome(kDomain, bad, "john"); },
        };
        // Each list is paired with the message prefix its refusals must start with; every one
        // fails with EINVAL.
        for (const auto& [ops, what] : {std::make_pair(byDomain, "Invalid domain name '"),
                                        std::make_pair(byMailname, "Invalid mail name '")}) {
            for (const auto& op : ops) {
                std::string message;
                EXPECT_EQ(errorOf(op, &message), EINVAL);
                EXPECT_TRUE(startsWith(message, what)) << message;
            }
        }
        EXPECT_EQ(treeOf("/var/qmail"), before);
    }
}

TEST_F(MaildirManagerTest, DomainRootBelongsToRootAndPopusersGroupAndIsRepaired) {
    manager().createDomainRoot(kDomain);
    // createDomainRoot makes the root root:popuser 0750.
    EXPECT_THAT(treeOf(kMailnamesRoot), ElementsAre(kDomain + " root:popuser 0750"));
    EXPECT_EQ(currentUmask(), 022u);

    // After a foreign owner and mode 0777 are put on the root, a second call must bring back
    // root:popuser 0750.
    ASSERT_EQ(chown(kDomainRoot.c_str(), nobody().uid, nobody().gid), 0);
    ASSERT_EQ(chmod(kDomainRoot.c_str(), 0777), 0);
    manager().createDomainRoot(kDomain);
    EXPECT_THAT(treeOf(kMailnamesRoot), ElementsAre(kDomain + " root:popuser 0750"));
}

TEST_F(MaildirManagerTest, MailnameHomeGetsTheLayoutAndASecondRunRepairsIt) {
    manager().createMailnameHome(kDomain, "john");
    // A domain root made on the way is the process's own, as the umask leaves it.
    const std::vector<std::string> expected = concat({kDomain + " root:root 0700"}, freshHome());
    EXPECT_EQ(treeOf(kMailnamesRoot), expected);
    EXPECT_EQ(currentUmask(), 022u);

    const std::string maildir = kDomainRoot + "/john/Maildir";
    // The damage is varied: a message file, a widened mode, a changed owner and two removed
    // directories.
    writeFile(maildir + "/new/1.msg", "mail\n");
    ASSERT_EQ(chown((maildir + "/new/1.msg").c_str(), manager().getUid(), manager().getGid()), 0);
    ASSERT_EQ(chmod((maildir + "/new/1.msg").c_str(), 0600), 0);
    ASSERT_EQ(chmod((maildir + "/new").c_str(), 0755), 0);
    ASSERT_EQ(chown((maildir + "/.Spam").c_str(), 0, 0), 0);
    ASSERT_EQ(rmdir((maildir + "/.Spam/cur").c_str()), 0);
    ASSERT_EQ(rmdir((kDomainRoot + "/john/@attachments").c_str()), 0);

    // The second run rebuilds the missing directories and puts back owners and modes. It keeps the
    // message file and its 0600 mode as they were.
    manager().createMailnameHome(kDomain, "john");
    EXPECT_EQ(treeOf(kMailnamesRoot),
              concat(expected, {kDomain + "/john/Maildir/new/1.msg popuser:popuser 0600"}));
    EXPECT_EQ(readFile(maildir + "/new/1.msg"), "mail\n");
}

TEST_F(MaildirManagerTest, LinksPlantedInAHomeAreNeitherFollowedNorReowned) {
    TempDir outside;
    const std::string victim = outside / "victim";
    // Each level of the home, the home included, is in turn replaced by a link to a directory
    // outside the tree.
    for (const std::string planted : {"john", "john/Maildir", "john/Maildir/.Spam",
                                      "john/Maildir/.Spam/tmp", "john/@attachments"}) {
        SCOPED_TRACE(planted);
        emptyMailnamesRoot();
        ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
        manager().createMailnameHome(kDomain, "john");
        const std::string at = kDomainRoot + "/" + planted;
        // remove_all clears the real subtree first, so the link can take its name.
        bfs::remove_all(at);
        ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);

        std::string message;
        // The repair must stop with ELOOP and name the link's path rather than follow it.
        EXPECT_EQ(errorOf([&] { manager().createMailnameHome(kDomain, "john"); }, &message), ELOOP);
        EXPECT_THAT(message, HasSubstr(at));
        // The target keeps root ownership, mode 0755 and no entries, so nothing was made or
        // changed through the link.
        EXPECT_EQ(ownership(victim), "root:root 0755");
        EXPECT_EQ(listDir(victim), "");
        EXPECT_EQ(currentUmask(), 022u);

        // Removal deletes the home with the link in it, but not the link's target.
        manager().removeMailnameHome(kDomain, "john");
        EXPECT_EQ(listDir(kDomainRoot), "");
        EXPECT_EQ(listDir(outside.path()), "victim");
        ASSERT_EQ(rmdir(victim.c_str()), 0);
    }

    // Something else where a directory belongs is refused just the same.
    manager().createMailnameHome(kDomain, "john");
    const std::string cur = kDomainRoot + "/john/Maildir/cur";
    ASSERT_EQ(rmdir(cur.c_str()), 0);
    writeFile(cur, "not a folder\n");
    // A regular file where cur belongs gives ENOTDIR and keeps its content.
    EXPECT_EQ(errorOf([&] { manager().createMailnameHome(kDomain, "john"); }), ENOTDIR);
    EXPECT_EQ(readFile(cur), "not a folder\n");
}

TEST_F(MaildirManagerTest, BackupsMoveTheDirectoryToItsInodeNameAndAcceptAMissingOne) {
    // Backing up names that do not exist does nothing and throws nothing.
    manager().backupMailnameHome(kDomain, "john");
    manager().backupDomainRoot(kDomain);
    EXPECT_EQ(listDir(kMailnamesRoot), "");

    manager().createMailnameHome(kDomain, "john");
    manager().createMailnameHome(kDomain, "mary");
    // The inode is read before the backup. The backup name is the old name, ".ZavikSaved." and
    // this number, and the directory keeps its inode when renamed.
    const ino_t home = lstatOf(kDomainRoot + "/john").st_ino;
    manager().backupMailnameHome(kDomain, "john");
    EXPECT_EQ(listDir(kDomainRoot), "john.ZavikSaved." + std::to_string(home) + " mary");

    const ino_t root = lstatOf(kDomainRoot).st_ino;
    manager().backupDomainRoot(kDomain);
    EXPECT_EQ(listDir(kMailnamesRoot), kDomain + ".ZavikSaved." + std::to_string(root));

    // A home that cannot even be examined is a failed rename.
    manager().createDomainRoot(kDomain);
    const std::string loop = kDomainRoot + "/loop";
    // The link points to its own name, so resolving it loops.
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    std::string message;
    EXPECT_EQ(errorOf([&] { manager().backupMailnameHome(kDomain, "loop"); }, &message), ELOOP);
    EXPECT_TRUE(startsWith(message, "rename: ")) << message;
    EXPECT_THAT(message, HasSubstr(loop));
}

TEST_F(MaildirManagerTest, RemovalDeletesWholeTreesAndNeverFollowsALink) {
    TempDir outside;
    const std::string victim = outside / "victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    writeFile(victim + "/keep", "root's\n");

    manager().createMailnameHome(kDomain, "john");
    manager().createMailnameHome(kDomain, "mary");
    const std::string johnNew = kDomainRoot + "/john/Maildir/new";
    writeFile(johnNew + "/1.msg", "mail\n");
    // Links to a directory and to a file outside the tree sit inside the homes to be removed.
    ASSERT_EQ(symlink(victim.c_str(), (johnNew + "/dir-link").c_str()), 0);
    ASSERT_EQ(symlink((victim + "/keep").c_str(), (johnNew + "/file-link").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (kDomainRoot + "/mary/Maildir/cur/dir-link").c_str()), 0);

    manager().removeMailnameHome(kDomain, "john");
    EXPECT_EQ(listDir(kDomainRoot), "mary");
    // Removing a home that is already gone throws nothing.
    manager().removeMailnameHome(kDomain, "john"); // already gone

    manager().removeDomainRoot(kDomain);
    // Removing the domain root deletes it outright; no backup name remains.
    EXPECT_EQ(listDir(kMailnamesRoot), ""); // no backup left behind
    // A missing domain root, and a home below it, both count as already removed.
    manager().removeDomainRoot(kDomain);
    manager().removeMailnameHome(kDomain, "mary");

    // A link standing for the domain root itself goes, not what it leads to.
    ASSERT_EQ(symlink(victim.c_str(), kDomainRoot.c_str()), 0);
    // The link at the domain root's path is removed itself.
    manager().removeDomainRoot(kDomain);
    EXPECT_EQ(listDir(kMailnamesRoot), "");

    // Every link met during removal was deleted, not followed: the victim directory and its file
    // are intact.
    EXPECT_EQ(listDir(victim), "keep");
    EXPECT_EQ(readFile(victim + "/keep"), "root's\n");
}

TEST_F(MaildirManagerTest, RemovingADomainAlsoFinishesWhatAnEarlierRemovalLeftAside) {
    // An earlier removal moved the root aside and died half-way through deleting it; a backup
    // and names of other forms are no such leftovers.
    const std::string leftover = kMailnamesRoot + "/" + kDomain + ".ZavikRemoved.4242";
    // Only the domain's own name, ".ZavikRemoved." and digits marks a leftover. A backup, a
    // non-digit suffix and another domain's name must stay.
    const std::vector<std::string> kept = {kDomain + ".ZavikSaved.4242",
                                           kDomain + ".ZavikRemoved.42x",
                                           "other.test.ZavikRemoved.4242"};
    ASSERT_EQ(mkdir(leftover.c_str(), 0750), 0);
    ASSERT_EQ(mkdir((leftover + "/john").c_str(), 0700), 0);
    writeFile(leftover + "/john/.qmail", "half removed\n");
    for (const std::string& name : kept)
        ASSERT_EQ(mkdir((kMailnamesRoot + "/" + name).c_str(), 0750), 0);

    // The first pass has no domain root, only the leftover. The second recreates both, so both
    // paths must clear the leftover.
    for (const bool rootThere : {false, true}) {
        if (rootThere) {
            manager().createMailnameHome(kDomain, "john");
            ASSERT_EQ(mkdir(leftover.c_str(), 0750), 0);
        }
        manager().removeDomainRoot(kDomain);
        EXPECT_FALSE(exists(leftover)) << rootThere;
        EXPECT_FALSE(exists(kDomainRoot)) << rootThere;
        std::string expected;
        // listDir gives the names in byte order: "ZavikRemoved" sorts before "ZavikSaved", and
        // "example" before "other".
        for (const std::string& name : {kept[1], kept[0], kept[2]})
            expected += (expected.empty() ? "" : " ") + name;
        EXPECT_EQ(listDir(kMailnamesRoot), expected) << rootThere;
    }
}

TEST_F(MaildirManagerTest, RenamesMoveHomesAndRootsButNeverOntoAFilledName) {
    manager().createMailnameHome(kDomain, "old");
    manager().renameMailnameHome(kDomain, "old", "new");
    // The renamed home keeps its full layout and its owners.
    EXPECT_EQ(treeOf(kMailnamesRoot), concat({kDomain + " root:root 0700"}, freshHome("new")));

    manager().createMailnameHome(kDomain, "other");
    std::string message;
    const int err =
        errorOf([&] { manager().renameMailnameHome(kDomain, "new", "other"); }, &message);
    // rename onto a non-empty directory may report either ENOTEMPTY or EEXIST; both homes stay in
    // place.
    EXPECT_TRUE(err == ENOTEMPTY || err == EEXIST) << message;
    EXPECT_EQ(listDir(kDomainRoot), "new other");
    // A missing source gives ENOENT.
    EXPECT_EQ(errorOf([&] { manager().renameMailnameHome(kDomain, "gone", "back"); }), ENOENT);

    // Renaming the domain root carries its homes with it.
    manager().renameDomainRoot(kDomain, "renamed.test");
    EXPECT_EQ(listDir(kMailnamesRoot), "renamed.test");
    EXPECT_EQ(listDir(kMailnamesRoot + "/renamed.test"), "new other");

    manager().createDomainRoot(kDomain);
    manager().createMailnameHome(kDomain, "someone");
    // A rename back onto the now-filled domain name is refused the same way as a home rename.
    const int rootErr = errorOf([&] { manager().renameDomainRoot("renamed.test", kDomain); });
    EXPECT_TRUE(rootErr == ENOTEMPTY || rootErr == EEXIST) << rootErr;
    EXPECT_EQ(listDir(kMailnamesRoot), kDomain + " renamed.test");
}

TEST_F(MaildirManagerTest, WithoutPopuserNothingStarts) {
    // Without popuser, createMailnameHome must throw zavik::SystemError before creating anything.
    const Captured c = runInBrokenHost(withoutPopuser, [] {
        try {
            MaildirManager::getInstance().createMailnameHome(kDomain, "john");
        } catch (const zavik::SystemError& e) {
            std::cerr << e.what() << std::endl;
            return 0;
        }
        return 1;
    });
    ASSERT_NE(c.status, kNoBrokenHost) << c.err;
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(startsWith(c.err, "user popuser not found")) << c.err;
    EXPECT_EQ(listDir(kMailnamesRoot), "");
}

TEST_F(MaildirManagerTest, ReadOnlyMailnamesRootFailsWithTheFileSystemError) {
    manager().createMailnameHome(kDomain, "john");
    // A mode is left to repair, so the repair run must try to write.
    ASSERT_EQ(chmod((kDomainRoot + "/john/Maildir/new").c_str(), 0755), 0);
    const std::vector<std::string> before = treeOf(kMailnamesRoot);

    const Captured c = runInBrokenHost(withReadOnlyMailnames, [] {
        MaildirManager& m = MaildirManager::getInstance();
        // Each operation must fail with EROFS; the child returns the count that did not.
        const std::vector<std::pair<const char*, std::function<void()>>> ops = {
            {"create home", [&] { m.createMailnameHome(kDomain, "mary"); }},
            {"repair home", [&] { m.createMailnameHome(kDomain, "john"); }},
            {"create root", [&] { m.createDomainRoot("other.test"); }},
            {"remove home", [&] { m.removeMailnameHome(kDomain, "john"); }},
            {"back up home", [&] { m.backupMailnameHome(kDomain, "john"); }},
            {"rename home", [&] { m.renameMailnameHome(kDomain, "john", "jack"); }},
        };
        int failures = 0;
        for (const auto& [name, op] : ops) {
            std::string message;
            const int err = errorOf(op, &message);
            std::cerr << name << ": " << message << std::endl;
            failures += err == EROFS ? 0 : 1;
        }
        try {
            m.removeDomainRoot(kDomain); // the failed backup is no stop; the removal fails
        } catch (const bfs::filesystem_error& e) {
            std::cerr << "remove root: " << e.what() << std::endl;
            failures += e.code().value() == EROFS ? 0 : 1;
        }
        return failures;
    });
    ASSERT_NE(c.status, kNoBrokenHost) << c.err;
    EXPECT_EQ(c.status, 0) << c.err;
    // The repair fails at its first write, the chown of john's home.
    EXPECT_THAT(c.err, HasSubstr("repair home: chown: Read-only file system: \"" + kDomainRoot +
                                 "/john\""));
    EXPECT_THAT(c.err, HasSubstr("remove root: "));
    // The tree is the same as before, so no operation changed any owner, mode or entry.
    EXPECT_EQ(treeOf(kMailnamesRoot), before);
}

} // namespace
