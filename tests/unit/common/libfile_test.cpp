// Plain file utilities on real files: empty files, owner and mode (with a real other user and
// planted links), first-line reads and user look-ups.
#include "common/libfile.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace mailvane_test;

namespace {

TEST(CreateEmptyFile, CreatesOrTruncates) {
    TempDir dir;
    const std::string fresh = dir / "fresh";
    const std::string full = dir / "full";
    writeFile(full, "old content\n");
    chmod(full.c_str(), 0600);

    // The mask is set inside the captured run, so the test process keeps its own; with 022 the new
    // file comes out 0644, the 0666 request minus the masked bits.
    auto c = runCaptured([&] {
        umask(022);
        return create_empty_file(fresh.c_str()) == 0 && create_empty_file(full.c_str()) == 0 ? 0
                                                                                             : 1;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(readFile(fresh), "");
    EXPECT_EQ(lstatOf(fresh).st_mode & 07777, 0644u);
    EXPECT_EQ(readFile(full), "");
    EXPECT_EQ(lstatOf(full).st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

TEST(CreateEmptyFile, FailureIsReported) {
    TempDir dir;
    const std::string path = dir / "missing-dir/file";
    // The lambda turns the expected -1 into status 0, so any other outcome shows as a non-zero
    // status.
    auto c = runCaptured([&] { return create_empty_file(path.c_str()) == -1 ? 0 : 1; });
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(startsWith(c.err, "Unable to truncate or create file " + path + ": " +
                                      std::strerror(ENOENT)));
    // The message is written to both streams, so the two captures must be identical.
    EXPECT_EQ(c.out, c.err);
}

TEST(FileSetUserMode, SetsOwnerGroupAndModeOfFilesAndDirectories) {
    TempDir dir;
    // The expected owner and group both come from the one name passed to file_set_user_mode.
    const Nobody who = nobody();
    const std::string file = dir / "file";
    const std::string sub = dir / "sub";
    writeFile(file, "x");
    mkdir(sub.c_str(), 0700);

    EXPECT_EQ(file_set_user_mode(file.c_str(), "nobody", 0640), 0);
    // 02750 checks that the setgid bit on a directory is applied along with the permission bits.
    EXPECT_EQ(file_set_user_mode(sub.c_str(), "nobody", 02750), 0);
    for (const auto& [path, mode] : {std::pair{file, 0640u}, std::pair{sub, 02750u}}) {
        const struct stat st = lstatOf(path);
        EXPECT_EQ(st.st_uid, who.uid) << path;
        EXPECT_EQ(st.st_gid, who.gid) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

// A link planted where the file should be is refused: what it leads to keeps owner and mode.
TEST(FileSetUserMode, PlantedLinksAreNotFollowed) {
    TempDir dir;
    // Each planted path must make the call fail with the errno recorded for it, with a message
    // naming the path, while what the link leads to stays as it was.
    for (const PlantedLink& planted : plantLinks(dir)) {
        auto c = runCaptured(
            [&] { return file_set_user_mode(planted.path.c_str(), "nobody", 0666) == -1 ? 0 : 1; });
        EXPECT_EQ(c.status, 0) << planted.path;
        EXPECT_TRUE(startsWith(c.err, "ERROR: unable to chown " + planted.path + ": " +
                                          std::strerror(planted.err)));
        EXPECT_TRUE(untouched(planted));
    }
}

TEST(FileSetUserMode, UnknownUserOrMissingFile) {
    TempDir dir;
    const std::string file = dir / "file";
    writeFile(file, "x");
    // An unknown user is reported by name and the call returns -1 before any file is touched.
    auto unknown = runCaptured([&] {
        return file_set_user_mode(file.c_str(), "no-such-user-mailvane", 0600) == -1 ? 0 : 1;
    });
    EXPECT_EQ(unknown.status, 0);
    EXPECT_TRUE(startsWith(unknown.err, "user no-such-user-mailvane not found\n"));

    const std::string missing = dir / "missing";
    auto gone = runCaptured(
        [&] { return file_set_user_mode(missing.c_str(), "nobody", 0600) == -1 ? 0 : 1; });
    EXPECT_EQ(gone.status, 0);
    EXPECT_TRUE(
        startsWith(gone.err, "ERROR: unable to chown " + missing + ": " + std::strerror(ENOENT)));
}

// The buffer is filled with 'Z' first, so the comparison proves that the function writes the
// trimmed text and then zeros up to size. For example, the first case gives "hello world", 11
// bytes, followed by 53 zeros.
TEST(GetStringFromFile, FirstLineTrimmed) {
    TempDir dir;
    struct Case {
        std::string content;
        std::size_t size;
        int result;
        std::string value;
    };
    const Case cases[] = {
        {"  hello world \t\nsecond line\n", 64, 0, "hello world"},
        {"no line feed", 64, 0, "no line feed"},
        {"", 8, 0, ""},
        {"exact\n", 6, 0, "exact"}, // five characters and the terminator fit
        {"exact\n", 5, -1, ""},     // the terminator does not
        {"\n\nlater\n", 8, 0, ""},  // only the first line counts
    };
    for (const Case& c : cases) {
        const std::string path = dir / "value";
        writeFile(path, c.content);
        // Status 1 means the return code was wrong and 2 means the buffer was wrong; the content
        // is compared only after a successful read.
        auto run = runCaptured([&] {
            char buffer[64];
            std::memset(buffer, 'Z', sizeof buffer);
            const int rc = get_string_from_file(buffer, c.size, path.c_str());
            if (rc != c.result)
                return 1;
            std::string expected = c.value;
            expected.resize(c.size, '\0'); // the text, then zeros to the end of the buffer
            return rc == 0 && std::string(buffer, c.size) != expected ? 2 : 0;
        });
        EXPECT_EQ(run.status, 0) << '"' << c.content << "\" size " << c.size << ": " << run.err;
        // A buffer that is too small is refused with a message instead of receiving a cut value.
        if (c.result == -1) {
            EXPECT_TRUE(startsWith(run.err, "The buffer too short\n"));
        }
    }
}

TEST(GetStringFromFile, UnreadableFiles) {
    TempDir dir;
    const std::string missing = dir / "missing";
    auto gone = runCaptured([&] {
        char buffer[16];
        return get_string_from_file(buffer, sizeof buffer, missing.c_str()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(gone.status, 0);
    EXPECT_TRUE(
        startsWith(gone.err, "Unable to open file " + missing + ": " + std::strerror(ENOENT)));

    // A directory opens but cannot be read.
    auto unreadable = runCaptured([&] {
        char buffer[16];
        return get_string_from_file(buffer, sizeof buffer, dir.path().c_str()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(unreadable.status, 0);
    EXPECT_TRUE(startsWith(unreadable.err, "Unable to read line from file: " + dir.path() + "\n"));
}

// The second argument of zavik_ugid chooses the field: 0 gives the user id, 1 the group id.
TEST(ZavikUgid, UserAndGroupIds) {
    const Nobody who = nobody();
    EXPECT_EQ(zavik_ugid("nobody", 0), who.uid);
    EXPECT_EQ(zavik_ugid("nobody", 1), who.gid);
    EXPECT_EQ(zavik_ugid("root", 0), 0u);

    // The returned id becomes the exit status, so status 0 shows that the unknown user yields an
    // id whose low byte is 0, as a shell exit status keeps only 8 bits. The message is written to
    // both streams.
    auto unknown = runCaptured([] { return static_cast<int>(zavik_ugid("no-such-user-x", 1)); });
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.err, "Unable to getpwnam for user no-such-user-x\n");
    EXPECT_EQ(unknown.out, unknown.err);
}

} // namespace
