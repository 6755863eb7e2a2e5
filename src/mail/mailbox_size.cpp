// Mailbox sizes.
//
// The tree below "@attachments" belongs to the mail user. It is walked through descriptors:
// every directory is opened relative to its parent with O_NOFOLLOW and its entries examined
// with fstatat without following links, so a link counts as itself and a directory swapped for
// a link during the walk is refused, never entered.
#include "mail/mailbox_size.h"

#include "common/UniqueFd.h"
#include "common/dir_fd.h"
#include "common/liblog.h"
#include "mail/maildirpp_quota.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

using zavik::UniqueFd;

long long entrySize(const struct stat& st, bool inBlocks) {
    return inBlocks ? static_cast<long long>(st.st_blocks) * 512 : st.st_size;
}

void addSaturating(long long& total, long long amount) {
    if (__builtin_add_overflow(total, amount, &total))
        total = LLONG_MAX;
}

// Adds what lies below the directory dirFd stands for. false with errno.
bool addTree(int dirFd, bool inBlocks, long long& total) {
    const zavik::DirPtr dir = zavik::listDirectory(dirFd);
    if (!dir)
        return false;
    const int dfd = dirfd(dir.get());
    while (const dirent* entry = zavik::nextEntry(dir.get())) {
        struct stat st {};
        if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            if (errno == ENOENT)
                continue; // removed meanwhile
            return false;
        }
        addSaturating(total, entrySize(st, inBlocks));
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub = zavik::openDirectoryAt(dfd, entry->d_name);
            if (!sub.valid() || !addTree(sub.get(), inBlocks, total))
                return false;
        }
    }
    return errno == 0;
}

} // namespace

extern "C" {

long long get_dir_size(const char* path, int inBlocks) {
    struct stat st {};
    if (lstat(path, &st) < 0)
        return -1;
    long long total = entrySize(st, inBlocks != 0);
    if (S_ISDIR(st.st_mode)) {
        const UniqueFd dir = zavik::openDirectoryAt(AT_FDCWD, path);
        if (!dir.valid() || !addTree(dir.get(), inBlocks != 0, total))
            return -1;
    }
    return total;
}

long long get_mbox_size(const char* mailname, const char* domain, int inBlocks) {
    std::string home;
    std::string detail;
    switch (zavik::mail::composeMailboxHome(domain, mailname, home, detail)) {
    case zavik::mail::HomeFault::idn:
        errno = 0;
        messlog2(1, 1, "idn_toascii() failed: %s", detail.c_str());
        break;
    case zavik::mail::HomeFault::component:
        errno = 0;
        messlog2(1, 1, "%s", detail.c_str());
        break;
    case zavik::mail::HomeFault::none:
        break;
    }
    home += '/';
    if (home.size() >= PATH_MAX) {
        errno = 0;
        messlog2(1, 1, "user mailbox path is too long");
    }

    long long size = get_dir_size((home + "@attachments").c_str(), inBlocks);
    if (size < 0)
        size = 0;
    long long bytes = 0;
    unsigned long long count = 0;
    if (get_maildirpp_usage((home + "Maildir").c_str(), &bytes, &count) == 0)
        messlog2(1, 1, "Unable to calculate Maildir++ size: %s", std::strerror(errno));
    addSaturating(size, bytes);
    return size;
}
}
