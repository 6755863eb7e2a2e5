// The Courier parameter file editor on real files in a temporary directory: what each edit list
// makes of a file's lines, the entries that are refused, the file the rewrite leaves (root's,
// mode 0600, no temporary file), and every way a rewrite can fail leaving the old file whole.
// Failures that need a read-only or full file system, or a busy name, run in a child with a
// private mount namespace. Messages are checked in a child process, as the function prints them.
#include "mail/courier_configure.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace mailvane_test;

namespace {

const courier_param kEnd = {nullptr, COURIER_PARAM_SET, nullptr};

courier_param set(const char* name, const char* value) {
    return {name, COURIER_PARAM_SET, value};
}
courier_param drop(const char* name) {
    return {name, COURIER_PARAM_REMOVE, nullptr};
}

// The list with its end entry.
std::vector<courier_param> listOf(std::vector<courier_param> entries) {
    entries.push_back(kEnd);
    return entries;
}

struct EditCase {
    const char* what;
    std::string before;
    std::vector<courier_param> entries;
    std::string after;
};

class CourierEdit : public testing::Test {
protected:
    TempDir dir;
    const std::string file = dir / "pop3d";

    // Runs the editor in a child; its result is the child's exit status (255 for -1).
    Captured edit(const std::vector<courier_param>& entries) const {
        const std::vector<courier_param> list = listOf(entries);
        return runCaptured([&] { return courier_edit_file(file.c_str(), list.data()) & 0xff; });
    }
};

TEST_F(CourierEdit, EditListsTurnLinesIntoTheirNewForm) {
    const std::string longLine = "# " + std::string(10000, 'x') + "\n";
    const EditCase cases[] = {
        {"duplicates of a set variable collapse into its first place; a new one is appended",
         "A=1\nPOPAUTH=0\nB=2\nPOPAUTH=0\n",
         {set("POPAUTH", "1"), set("SHORTNAMES", "1")},
         "A=1\nPOPAUTH=1\nB=2\nSHORTNAMES=1\n"},
        {"the name must be followed directly by \"=\"",
         "RELAYCLIENTX=1\nRELAYCLIENT =1\nRELAYCLIENT\n#RELAYCLIENT=\n RELAYCLIENT=\n",
         {set("RELAYCLIENT", "")},
         "RELAYCLIENTX=1\nRELAYCLIENT =1\nRELAYCLIENT\n#RELAYCLIENT=\n RELAYCLIENT=\n"
         "RELAYCLIENT=\n"},
        {"removal drops every line of the variable and only those",
         "POPLOCK_TIME=10\nPOPLOCK_TIMEOUT=5\nX=1\nPOPLOCK_TIME=20\n",
         {drop("POPLOCK_TIME")},
         "POPLOCK_TIMEOUT=5\nX=1\n"},
        {"removing what is absent changes nothing", "X=1\n", {drop("POPAUTH")}, "X=1\n"},
        {"a null value is the empty value",
         "SHORTNAMES=1\n",
         {set("SHORTNAMES", nullptr)},
         "SHORTNAMES=\n"},
        {"a last line without a line feed gets one before what is appended",
         "X=1\nY=2",
         {set("POPAUTH", "1")},
         "X=1\nY=2\nPOPAUTH=1\n"},
        {"an empty file gets the set variables in list order",
         "",
         {set("RELAYCLIENT", ""), drop("POPAUTH"), set("SHORTNAMES", "1"),
          set("POPLOCK_TIME", "300")},
         "RELAYCLIENT=\nSHORTNAMES=1\nPOPLOCK_TIME=300\n"},
        {"the first entry of a name decides; a second of the same name never matches",
         "POPAUTH=0\n",
         {drop("POPAUTH"), set("POPAUTH", "1")},
         "POPAUTH=1\n"},
        {"long lines, empty lines and bytes of any value pass unchanged",
         longLine + "\n\x01\xff=\n",
         {set("X", "1")},
         longLine + "\n\x01\xff=\nX=1\n"},
        {"an empty list rewrites the file as it was", "X=1\n#c\n", {}, "X=1\n#c\n"},
    };
    for (const EditCase& c : cases) {
        writeFile(file, c.before);
        const Captured run = edit(c.entries);
        EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_EQ(readFile(file), c.after) << c.what;
    }
}

// A line that ends in an odd number of backslashes goes on in the next one for the shell: the
// lines that continue an assignment go with it, a line that continues another is no assignment,
// and what is appended never becomes part of the file's last line.
TEST_F(CourierEdit, LinesThatContinueAnAssignmentGoWithIt) {
    const EditCase cases[] = {
        {"an assignment's continuation is replaced with it",
         "POPAUTH=0\\\nY=1\nZ=2\n",
         {set("POPAUTH", "1")},
         "POPAUTH=1\nZ=2\n"},
        {"an assignment's continuation is removed with it",
         "POPAUTH=0\\\nY=1\\\nW=3\nZ=2\n",
         {drop("POPAUTH")},
         "Z=2\n"},
        {"a line that continues another variable is left to it",
         "X=a\\\nPOPAUTH=0\n",
         {set("POPAUTH", "1")},
         "X=a\\\nPOPAUTH=0\nPOPAUTH=1\n"},
        {"a last line that would go on is ended by an empty line",
         "X=a\\",
         {set("POPAUTH", "1")},
         "X=a\\\n\nPOPAUTH=1\n"},
        {"an even number of backslashes ends the line",
         "X=a\\\\\nPOPAUTH=0\n",
         {set("POPAUTH", "1")},
         "X=a\\\\\nPOPAUTH=1\n"},
        {"a comment never goes on",
         "# c\\\nPOPAUTH=0\n",
         {set("POPAUTH", "1")},
         "# c\\\nPOPAUTH=1\n"},
    };
    for (const EditCase& c : cases) {
        writeFile(file, c.before);
        const Captured run = edit(c.entries);
        EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
        EXPECT_EQ(readFile(file), c.after) << c.what;
    }
}

// The rewritten file is the process's own with mode 0600, whatever the old one had, and no
// temporary file stays beside it.
TEST_F(CourierEdit, TheRewrittenFileIsRootsWithMode0600) {
    const Nobody who = nobody();
    writeFile(file, "POPAUTH=0\n");
    ASSERT_EQ(chown(file.c_str(), who.uid, who.gid), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const Captured run = runCaptured([&] {
        umask(0);
        const std::vector<courier_param> list = listOf({set("POPAUTH", "1")});
        return courier_edit_file(file.c_str(), list.data()) & 0xff;
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(file), "POPAUTH=1\n");
    const struct stat st = lstatOf(file);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(listDir(dir.path()), "pop3d");
}

// A link at the name is replaced by the rewritten file; the file it led to keeps its text.
TEST_F(CourierEdit, ALinkAtTheNameIsReplacedNotWrittenThrough) {
    const std::string victim = dir / "victim";
    writeFile(victim, "POPAUTH=0\n");
    ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
    const Captured run = edit({set("POPAUTH", "1")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(S_ISLNK(lstatOf(file).st_mode));
    EXPECT_EQ(readFile(file), "POPAUTH=1\n");
    EXPECT_EQ(readFile(victim), "POPAUTH=0\n");
}

// A file that cannot be read is skipped with a message: success, nothing created.
TEST_F(CourierEdit, AMissingFileIsSkippedNotCreated) {
    const Captured run = edit({set("POPAUTH", "1")});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(
        startsWith(run.err, "Unable to open " + file + ": " + std::strerror(ENOENT) + "\n"));
    EXPECT_EQ(listDir(dir.path()), "");
}

// Only the first 31 entries take part: a line none of them matches is kept with a message, and
// a set entry past them is not appended.
TEST_F(CourierEdit, EntriesPastTheThirtyFirstAreIgnored) {
    std::vector<std::string> names;
    for (int i = 0; i < COURIER_PARAMS_MAX + 1; ++i)
        names.push_back("V" + std::to_string(i));
    std::vector<courier_param> entries;
    for (const std::string& name : names)
        entries.push_back(set(name.c_str(), "new"));

    writeFile(file, "V0=old\nV31=old\nOTHER=1\n");
    const Captured run = edit(entries);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string expected = "V0=new\nV31=old\nOTHER=1\n";
    for (int i = 1; i < COURIER_PARAMS_MAX; ++i)
        expected += "V" + std::to_string(i) + "=new\n";
    EXPECT_EQ(readFile(file), expected);
    // Said once for each line that none of the 31 matched.
    const std::string tooMany = "Too many variables specified, tail is ignored\n";
    EXPECT_EQ(run.err, tooMany + tooMany);

    // With exactly 31 entries nothing is ignored and nothing is said.
    writeFile(file, "OTHER=1\n");
    entries.pop_back();
    const Captured exact = edit(entries);
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.err, "");
}

// An entry that would not stay one assignment line is refused before the file is touched.
TEST_F(CourierEdit, EntriesThatWouldBreakTheirLineAreRefused) {
    const struct {
        courier_param entry;
        const char* message;
    } cases[] = {
        {set("POPAUTH", "1\nrm -rf /"),
         "Invalid Courier variable 'POPAUTH': the value holds a line break"},
        {set("POPAUTH", "1\r"), "Invalid Courier variable 'POPAUTH': the value holds a line break"},
        {set("A=B", "1"), "Invalid Courier variable 'A=B': the name holds \"=\" or a line break"},
        {drop(""), "Invalid Courier variable '': the name is empty"},
        // The shell that sources the file would run these lines as commands, or read the next
        // line as more of the value.
        {set("A B", "1"), "Invalid Courier variable 'A B': the name is not a shell variable name"},
        {set("1A", "1"), "Invalid Courier variable '1A': the name is not a shell variable name"},
        {drop("$(id)"), "Invalid Courier variable '$(id)': the name is not a shell variable name"},
        {set("POPAUTH", "1\\"), "Invalid Courier variable 'POPAUTH': the value ends in a "
                                "backslash, which would join the next line to it"},
    };
    for (const auto& c : cases) {
        writeFile(file, "POPAUTH=0\n");
        const Captured run = edit({set("SHORTNAMES", "1"), c.entry});
        EXPECT_EQ(run.status, 255) << c.message;
        EXPECT_EQ(run.err, std::string(c.message) + "\n");
        EXPECT_EQ(readFile(file), "POPAUTH=0\n");
        EXPECT_EQ(listDir(dir.path()), "pop3d");
    }
}

// Reading that stops short (a directory at the name) fails without a replacement.
TEST_F(CourierEdit, AFileThatCannotBeReadToItsEndIsNotReplaced) {
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    const Captured run = edit({set("POPAUTH", "1")});
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(startsWith(run.err, "Unable to write temporary file content for " + file + ": " +
                                        std::strerror(EISDIR) + "\n"));
    EXPECT_TRUE(S_ISDIR(lstatOf(file).st_mode));
    EXPECT_EQ(listDir(dir.path()), "pop3d");
}

// Failures of the file system: no room for a temporary file (read-only), no room for its
// content (full), no rename over a busy name (a mount point). Each fails with its message and
// leaves the old file whole and no temporary file. The child checks what it left.
TEST_F(CourierEdit, FileSystemFailuresLeaveTheOldFileWhole) {
    const std::string old = "POPAUTH=0\n" + std::string(40000, '#') + "\n";
    struct Case {
        const char* what;
        std::function<bool(const std::string& mnt)> prepare; // in the child, after the mount
        std::string message;
    };
    const std::string mnt = dir / "mnt";
    const std::string target = mnt + "/pop3d";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const Case cases[] = {
        {"read-only",
         [&](const std::string& m) {
             writeFile(target, old);
             return mount(m.c_str(), m.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, m.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
                        0;
         },
         "Unable to create temporary file for " + target + ": " + std::strerror(EROFS) + "\n"},
        {"full",
         [&](const std::string& m) {
             writeFile(target, old);
             return mount("tmpfs", m.c_str(), "tmpfs", MS_REMOUNT, "size=64k") == 0;
         },
         "Unable to write temporary file content for " + target + ": " + std::strerror(ENOSPC) +
             "\n"},
        {"busy",
         [&](const std::string&) {
             writeFile(target, old);
             const std::string other = dir / "other";
             writeFile(other, "");
             return mount(other.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
         },
         "Unable to move changed file to its location " + target + ": " + std::strerror(EBUSY) +
             "\n"},
    };
    for (const Case& c : cases) {
        const Captured run = runCaptured([&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0 || !c.prepare(mnt))
                return kNoLockSandbox;
            const std::vector<courier_param> list = listOf({set("POPAUTH", "1")});
            const int rc = courier_edit_file(target.c_str(), list.data());
            (void)umount(target.c_str()); // the busy case's mount, so the content shows
            if (readFile(target) != old || listDir(mnt) != "pop3d")
                return 2;
            return rc == -1 ? 0 : 3;
        });
        SKIP_WITHOUT_LOCK_SANDBOX(run);
        EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
        EXPECT_TRUE(startsWith(run.err, c.message)) << c.what;
    }
}

} // namespace
