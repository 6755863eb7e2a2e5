// libFuzzer target for the edits of a mail name's ".qmail" file (DotQMailManager over the line
// editor). The first bytes of the input choose the edit, whether the file exists and the address
// of a forward line; the rest is the file. For any file and edit:
//   - the file afterwards is a plain model's: the lines the edit removes are exactly those equal
//     to its lines (without the line feed; "./Maildir/" and the deliverquota line for the
//     delivery edits, "&" and the address for the forward edits), every other line stays byte
//     for byte, an added line comes last after a line feed that ends the file's last line;
//   - after turning delivery on, the deliverquota line is there once, as the last line, and no
//     plain "./Maildir/" line is left; after turning it off, neither is there; after a reset
//     the file is the single line "| true";
//   - the same edit once more leaves the file as it is (an edit read back and written again is
//     stable);
//   - removing from a missing file fails and leaves no file, the other edits make one;
//   - the file is popuser's, mode 0600.
// A violation aborts with the property that failed.
//
// The edits need popuser and the hashed lock directory. The target runs in a mount namespace of
// its own, where /etc/passwd and /etc/group are copies that add popuser and the lock directory
// is a fresh tmpfs; nothing outside the process changes.
#include "mail/DotQMailManager.h"

#include "common/ExSystemError.h"
#include "common/op_locks.h"
#include "mail/mailname_delivery.h"

#include "fuzz_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using mailvane_fuzz::require;
using zavik::mail::DotQMailManager;

namespace {

constexpr uid_t popuserId = 4242;
const std::string deliveryLine = DOTQMAIL_DELIVERY_LINE;
const std::string plainMaildirLine = DOTQMAIL_PLAIN_MAILDIR_LINE;

// Bind-mounts a copy of the file at path with line appended over it.
void mountWithLine(const std::string& path, const std::string& line) {
    std::string text;
    require(mailvane_fuzz::readWhole(path, text), "the account file reads");
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    const std::string copy =
        mailvane_fuzz::scratchDirectory() + "/" + path.substr(path.rfind('/') + 1);
    mailvane_fuzz::writeWhole(copy, text + line + "\n");
    require(mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0,
            "the account file is replaced in the private namespace");
}

void enterPrivateHost() {
    require(unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
            "a private mount namespace is made (run as root)");
    char lockRoot[PATH_MAX];
    require(realpath("/var/lock", lockRoot) != nullptr, "the lock directory's parent is there");
    require(mount("tmpfs", lockRoot, "tmpfs", 0, "size=1m") == 0 &&
                mkdir(LOCK_FILES_DIR, 0755) == 0,
            "a fresh lock directory is made");
    const std::string id = std::to_string(popuserId);
    mountWithLine("/etc/passwd", "popuser:x:" + id + ":" + id + "::/nonexistent:/bin/false");
    mountWithLine("/etc/group", "popuser:x:" + id + ":");
}

const std::string& dotqmailPath() {
    static const std::string path = [] {
        const std::string home = mailvane_fuzz::scratchDirectory() + "/home";
        require(mkdir(home.c_str(), 0700) == 0, "the home is made");
        return home + "/.qmail";
    }();
    return path;
}

// The file's lines with their line feeds; the last one may lack its own.
std::vector<std::string> linesWithEnds(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

std::string withoutEnd(const std::string& line) {
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// text without the lines equal to any of removed, and with added (when not empty) as the last.
std::string plainEdit(const std::string& text, const std::vector<std::string>& removed,
                      const std::string& added) {
    std::string out;
    for (const std::string& line : linesWithEnds(text)) {
        bool drop = false;
        for (const std::string& r : removed) {
            drop = drop || withoutEnd(line) == r;
        }
        if (!drop) {
            out += line;
        }
    }
    if (!added.empty()) {
        if (!out.empty() && out.back() != '\n') {
            out += '\n';
        }
        out += added + "\n";
    }
    return out;
}

enum class Edit { reset, enableDelivery, disableDelivery, addRedirect, removeRedirect };

// Runs the edit; false when it throws the manager's error.
bool run(Edit edit, const std::string& address) {
    DotQMailManager manager(dotqmailPath());
    try {
        switch (edit) {
        case Edit::reset:
            manager.reset();
            break;
        case Edit::enableDelivery:
            manager.enableDelivery();
            break;
        case Edit::disableDelivery:
            manager.disableDelivery();
            break;
        case Edit::addRedirect:
            manager.addRedirect(address, DotQMailManager::End);
            break;
        case Edit::removeRedirect:
            manager.removeRedirect(address);
            break;
        }
        return true;
    } catch (const zavik::SystemError&) {
        return false;
    }
}

int countOf(const std::string& text, const std::string& wanted) {
    int count = 0;
    for (const std::string& line : linesWithEnds(text)) {
        count += withoutEnd(line) == wanted;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enterPrivateHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mailvane_fuzz::InputReader in(data, size);
    const auto edit = static_cast<Edit>(in.byte() % 5);
    const bool exists = in.flag();
    // ASCII only: the domain part goes through IDNA, which leaves such a name as it is.
    const std::string address = in.word("abcdefijlmnopstAB.-_+", 12) + "@" +
                                in.word("abcdeilmnopstx-", 12) + "." + in.word("abcdeilmnopstx", 4);
    const std::string text = in.rest();

    const std::string& path = dotqmailPath();
    (void)unlink(path.c_str());
    if (exists) {
        mailvane_fuzz::writeWhole(path, text);
    }
    const std::string before = exists ? text : std::string();

    std::string expected;
    bool fails = false;
    switch (edit) {
    case Edit::reset:
        expected = "| true\n";
        break;
    case Edit::enableDelivery:
        expected = plainEdit(before, {plainMaildirLine, deliveryLine}, deliveryLine);
        break;
    case Edit::disableDelivery:
        fails = !exists;
        expected = plainEdit(before, {plainMaildirLine, deliveryLine}, "");
        break;
    case Edit::addRedirect:
        expected = plainEdit(before, {"&" + address}, "&" + address);
        break;
    case Edit::removeRedirect:
        fails = !exists;
        expected = plainEdit(before, {"&" + address}, "");
        break;
    }

    require(run(edit, address) == !fails, "only removing from a missing file fails");
    std::string after;
    const bool present = mailvane_fuzz::readWhole(path, after);
    if (fails) {
        require(!present, "a failed edit leaves no file");
        return 0;
    }
    require(present && after == expected, "the file is the plain model's");
    struct stat st {};
    require(stat(path.c_str(), &st) == 0 && st.st_uid == popuserId && st.st_gid == popuserId &&
                (st.st_mode & 07777) == 0600,
            "the file is popuser's, mode 0600");

    if (edit == Edit::enableDelivery) {
        require(countOf(after, deliveryLine) == 1 && countOf(after, plainMaildirLine) == 0 &&
                    withoutEnd(linesWithEnds(after).back()) == deliveryLine,
                "delivery on is one deliverquota line, the last, and no plain Maildir line");
    }
    if (edit == Edit::disableDelivery) {
        require(countOf(after, deliveryLine) == 0 && countOf(after, plainMaildirLine) == 0,
                "delivery off is neither delivery line");
    }

    require(run(edit, address), "the edit runs again");
    std::string again;
    require(mailvane_fuzz::readWhole(path, again) && again == after,
            "the same edit once more leaves the file as it is");
    return 0;
}
