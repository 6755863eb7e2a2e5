// Maildir++ quota files of single mailboxes.
//
// Everything below the Maildir is reached through descriptors of directories opened with
// O_NOFOLLOW, so a folder, "tmp" or the Maildir itself swapped for a link by the mail user is
// refused or skipped, never followed. The temporary file is made by mkstemp inside the "tmp"
// opened that way, checked against its name, given to popuser on the descriptor, synced, and
// renamed over "maildirsize" relative to the Maildir's descriptor; its owner object removes it
// on every path that does not reach the rename.
//
// Counting trusts the ",S=" size in a message's name (the Maildir++ convention) and examines
// only the other files. Sums saturate instead of overflowing, so hostile names cannot wrap the
// usage around to a small number.
#include "mail/maildirpp_quota.h"

#include "common/UniqueFd.h"
#include "common/dir_fd.h"
#include "common/idn.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/path_component.h"
#include "common/read_configuration.h"
#include "mail/mailbox_size.h"
#include "mysql/dbconnect.h"
#include "mysql/get.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using zavik::DirPtr;
using zavik::listDirectory;
using zavik::nextEntry;
using zavik::openDirectoryAt;
using zavik::SavedWorkingDir;
using zavik::UniqueFd;

constexpr const char* trashFolder = ".Trash";
constexpr std::size_t maildirsizeReadLimit = 5120;
// Readers recount a quota file older than 15 minutes; this makes a file that may already be
// out of date look older than that.
constexpr time_t staleShift = 960;
constexpr int createAttempts = 5;
constexpr unsigned int createPause = 2; // seconds
constexpr std::size_t hostNameLimit = 64;

using CString = std::unique_ptr<char, zavik::FreeDeleter>;

// Prints the message with the system error err and leaves errno at err. Gives 0, the failure
// result of the plain functions.
template <typename... Args> int failWith(int err, const char* format, Args... args) {
    errno = err;
    if constexpr (sizeof...(Args) == 0)
        messlog2(0, 1, "%s", format);
    else
        messlog2(0, 1, format, args...);
    errno = err;
    return 0;
}

// The same for a refusal of input, which is no system error: the message goes without one.
template <typename... Args> int refuse(int err, const char* format, Args... args) {
    failWith(0, format, args...);
    errno = err;
    return 0;
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void addSaturating(long long& total, long long amount) {
    if (__builtin_add_overflow(total, amount, &total))
        total = LLONG_MAX;
}

// The size a Maildir++ message name declares: ",S=" and decimal digits that end the name or
// are followed by ":". -1 when the name declares none (or one beyond the range of the type).
long long declaredSize(const char* name) {
    for (const char* p = std::strstr(name, ",S="); p != nullptr; p = std::strstr(p + 1, ",S=")) {
        const char* digit = p + 3;
        long long value = 0;
        bool fits = true;
        for (; *digit >= '0' && *digit <= '9'; ++digit) {
            fits = fits && !__builtin_mul_overflow(value, 10, &value) &&
                   !__builtin_add_overflow(value, *digit - '0', &value);
        }
        if (digit != p + 3 && (*digit == '\0' || *digit == ':') && fits)
            return value;
    }
    return -1;
}

struct Usage {
    long long bytes = 0;
    unsigned long long count = 0;
    timespec newest{0, 0}; // of the message directories counted
};

// Adds the messages in the directory sub ("new" or "cur") of a folder. A missing one, or one
// that is not a directory, adds nothing. false with errno.
bool countMessages(int folderFd, const char* sub, Usage& usage) {
    UniqueFd fd = openDirectoryAt(folderFd, sub);
    if (!fd.valid())
        return errno == ENOENT || errno == ENOTDIR;
    // The time is taken before the listing, so that a change during it shows as newer later.
    struct stat st {};
    if (fstat(fd.get(), &st) < 0)
        return false;
    if (later(st.st_mtim, usage.newest))
        usage.newest = st.st_mtim;
    const DirPtr dir = zavik::streamDirectory(fd);
    if (!dir)
        return false;
    const int dfd = dirfd(dir.get());

    while (const dirent* entry = nextEntry(dir.get())) {
        long long size = declaredSize(entry->d_name);
        if (size < 0) {
            struct stat message {};
            if (fstatat(dfd, entry->d_name, &message, AT_SYMLINK_NOFOLLOW) < 0) {
                if (errno == ENOENT)
                    continue; // taken away meanwhile
                return false;
            }
            size = message.st_size;
        }
        addSaturating(usage.bytes, size);
        ++usage.count;
    }
    return errno == 0;
}

bool countFolder(int folderFd, Usage& usage) {
    return countMessages(folderFd, "new", usage) && countMessages(folderFd, "cur", usage);
}

bool isCountedSubfolder(const char* name) {
    return name[0] == '.' && !isDotOrDotDot(name) && std::strcmp(name, trashFolder) != 0;
}

// Counts the Maildir maildirFd stands for: its own "new" and "cur", then those of each
// subfolder. false with errno.
bool scanMaildir(int maildirFd, Usage& usage) {
    usage = Usage{};
    if (!countFolder(maildirFd, usage))
        return false;
    DirPtr top = listDirectory(maildirFd);
    if (!top)
        return false;
    while (const dirent* entry = nextEntry(top.get())) {
        if (!isCountedSubfolder(entry->d_name))
            continue;
        UniqueFd folder = openDirectoryAt(dirfd(top.get()), entry->d_name);
        if (!folder.valid()) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            return false;
        }
        if (!countFolder(folder.get(), usage))
            return false;
    }
    return errno == 0;
}

std::string currentDirectory() {
    std::string buffer(PATH_MAX, '\0');
    if (getcwd(&buffer[0], buffer.size()) == nullptr)
        return ".";
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

bool isDirectoryEntry(int dirFd, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat st {};
    return fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Raises newest to the modification times of "cur" and "new" of every counted folder as they
// are now. false when that cannot be told completely (after a message).
bool newestFolderTime(int maildirFd, timespec& newest) {
    bool complete = true;
    const auto look = [&](int folderFd) {
        for (const char* sub : {"cur", "new"}) {
            struct stat st {};
            if (fstatat(folderFd, sub, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (later(st.st_mtim, newest))
                    newest = st.st_mtim;
            } else if (errno != ENOENT) {
                messlog2(0, 1, "Maildir subfolder '%s' stat failed", sub);
                complete = false;
            }
        }
    };
    look(maildirFd);
    DirPtr top = listDirectory(maildirFd);
    if (!top) {
        messlog2(0, 1, "Unable to open Maildir folder. Has it just been removed?");
        return false;
    }
    while (const dirent* entry = nextEntry(top.get())) {
        if (!isCountedSubfolder(entry->d_name))
            continue;
        if (!isDirectoryEntry(dirfd(top.get()), entry)) {
            errno = 0;
            messlog2(0, 1, "Bad/unrecognized entry %s within Maildir folder %s\n", entry->d_name,
                     currentDirectory().c_str());
            continue;
        }
        UniqueFd folder = openDirectoryAt(dirfd(top.get()), entry->d_name);
        if (!folder.valid()) {
            complete = false; // gone or swapped since it was counted
            continue;
        }
        look(folder.get());
    }
    return complete && errno == 0;
}

// The temporary quota file in the Maildir's "tmp": made by mkstemp, removed on destruction
// unless it was renamed into place.
class TemporaryQuotaFile {
public:
    explicit TemporaryQuotaFile(int tmpFd) : tmpFd_(tmpFd) {}
    TemporaryQuotaFile(const TemporaryQuotaFile&) = delete;
    TemporaryQuotaFile& operator=(const TemporaryQuotaFile&) = delete;
    ~TemporaryQuotaFile() { discard(); }

    // 1: created, and its name leads to it alone. 0: that name was taken or swapped meanwhile,
    // another may do. -1: creation failed (errno). mkstemp works in the working directory, so
    // this visits "tmp" and returns to the Maildir.
    int create(int maildirFd, const std::string& prefix) {
        discard();
        name_ = prefix + ".XXXXXX";
        if (fchdir(tmpFd_) < 0)
            return -1;
        fd_ = UniqueFd(mkostemp(&name_[0], O_CLOEXEC));
        const int createErrno = errno;
        present_ = fd_.valid();
        if (fchdir(maildirFd) < 0)
            return -1;
        if (!present_) {
            errno = createErrno;
            return errno == EEXIST ? 0 : -1;
        }
        struct stat byFd {};
        struct stat byName {};
        if (fstat(fd_.get(), &byFd) < 0)
            return -1;
        if (fstatat(tmpFd_, name_.c_str(), &byName, AT_SYMLINK_NOFOLLOW) < 0 ||
            !S_ISREG(byName.st_mode) || byName.st_dev != byFd.st_dev ||
            byName.st_ino != byFd.st_ino || byFd.st_nlink != 1) {
            discard();
            return 0;
        }
        return 1;
    }

    int fd() const noexcept { return fd_.get(); }
    const std::string& name() const noexcept { return name_; }

    // Renames the file over target in the directory dirFd; it stays open. 0, or -1 with errno.
    int renameTo(int dirFd, const char* target) {
        if (renameat(tmpFd_, name_.c_str(), dirFd, target) < 0)
            return -1;
        present_ = false;
        return 0;
    }

    // Closes the file and removes it unless it was renamed, keeping errno.
    void discard() noexcept {
        const int saved = errno;
        (void)fd_.close();
        if (present_)
            (void)unlinkat(tmpFd_, name_.c_str(), 0);
        present_ = false;
        errno = saved;
    }

private:
    int tmpFd_;
    std::string name_;
    UniqueFd fd_;
    bool present_ = false;
};

bool hostName(std::string& out) {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) < 0)
        return false;
    out.assign(buffer, strnlen(buffer, hostNameLimit));
    return true;
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Whether name is "<time>.<pid>.<host>-maildirsize.XXXXXX", a temporary quota file as
// writeMaildirsize names them on this host; the pid.
bool quotaFileLeftover(const char* name, const std::string& host, pid_t& pid) {
    const char* p = name;
    const auto digits = [&p](unsigned long long& value) {
        const char* start = p;
        value = 0;
        while (*p >= '0' && *p <= '9' && p - start < 19) {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
        }
        return p != start;
    };
    unsigned long long time = 0;
    unsigned long long number = 0;
    if (!digits(time) || *p++ != '.' || !digits(number) || *p++ != '.' ||
        std::strncmp(p, host.c_str(), host.size()) != 0) {
        return false;
    }
    p += host.size();
    static const char tail[] = "-maildirsize.";
    if (std::strncmp(p, tail, sizeof tail - 1) != 0) {
        return false;
    }
    p += sizeof tail - 1;
    for (int i = 0; i < 6; ++i, ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)) == 0) {
            return false;
        }
    }
    pid = static_cast<pid_t>(number);
    return *p == '\0' && number > 0 && number <= INT_MAX;
}

// Removes the temporary quota files of writers on this host that were killed before their
// rename (their pid no longer runs). A running writer's file is left alone; nothing here fails.
void removeLeftoverQuotaFiles(int tmpFd, const std::string& host) {
    zavik::removeDeadWritersFiles(
        tmpFd, [&](const char* name, pid_t& pid) { return quotaFileLeftover(name, host, pid); });
}

// The body of write_maildirpp_maildirsize, run inside the Maildir.
int writeMaildirsize(int maildirFd, uid_t uid, gid_t gid, long long bytesLimit,
                     unsigned long long countLimit) {
    std::string host;
    if (!hostName(host))
        return failWith(errno, "Unable to receive hostname");

    const UniqueFd tmpDir = openDirectoryAt(maildirFd, "tmp");
    const int tmpErrno = errno;
    if (tmpDir.valid())
        removeLeftoverQuotaFiles(tmpDir.get(), host);
    TemporaryQuotaFile temp(tmpDir.get());
    for (int attempt = 1;; ++attempt) {
        char prefix[hostNameLimit + 64];
        (void)std::snprintf(prefix, sizeof prefix, "%lu.%u.%s-maildirsize",
                            static_cast<unsigned long>(time(nullptr)),
                            static_cast<unsigned>(getpid()), host.c_str());
        if (!tmpDir.valid())
            return failWith(tmpErrno, "Unable to create temporary file tmp/%s.XXXXXX", prefix);
        const int created = temp.create(maildirFd, prefix);
        if (created > 0)
            break;
        // Waiting helps only against a name that was taken or swapped; a read-only or full file
        // system is reported at once, with its own error.
        if (created < 0)
            return failWith(errno, "Unable to create temporary file tmp/%s.XXXXXX", prefix);
        if (attempt == createAttempts) {
            return failWith(EAGAIN,
                            "Maximal allowed number of attempts to create a maildirsize file "
                            "exceeded");
        }
        sleep(createPause);
    }

    if (fchown(temp.fd(), uid, gid) < 0 || fchmod(temp.fd(), 0644 & ~currentUmask()) < 0)
        return 0;

    const time_t countingTime = time(nullptr);
    Usage usage;
    if (!scanMaildir(maildirFd, usage))
        return 0;

    char text[128];
    const int length = std::snprintf(text, sizeof text, "%lldS,%lluC\n%12lld%12llu\n", bytesLimit,
                                     countLimit, usage.bytes, usage.count);
    if (!zavik::writeAll(temp.fd(), text, static_cast<std::size_t>(length)))
        return failWith(errno, "unable to write data to file");
    if (fsync(temp.fd()) < 0)
        return failWith(errno, "unable to commit written data to file");
    if (temp.renameTo(maildirFd, "maildirsize") < 0)
        return 0;

    // A message delivered or removed while counting is missing from the usage just written:
    // date the file back so that the readers count afresh. The descriptor is used, not the
    // name, which the mail user could have replaced by now.
    timespec latest{0, 0};
    if (!newestFolderTime(maildirFd, latest) || later(latest, usage.newest)) {
        const timespec times[2] = {{0, UTIME_NOW}, {countingTime - staleShift, 0}};
        (void)futimens(temp.fd(), times);
    }
    return 1;
}

// The effective limit of the working directory's mailbox for limit; false after a message when
// "@attachments" cannot be measured. Without a limit the attachments do not matter.
bool mailboxLimit(long long limit, zavik::mail::QuotaLimit& out) {
    long long attachments = 0;
    if (limit >= 0) {
        struct stat st {};
        if (lstat("@attachments", &st) == 0)
            attachments = get_dir_size("@attachments", 0);
        else if (errno != ENOENT)
            attachments = -1;
        if (attachments < 0) {
            failWith(errno, "unable to count attachments folder size");
            return false;
        }
    }
    out = zavik::mail::effectiveQuotaLimit(limit, attachments);
    if (out.tooBig)
        failWith(0, "%s", zavik::mail::attachmentsTooBigWarning);
    return true;
}

// The usage lines of a quota file's text (all but the first line) added up: each is a signed
// byte count, white space and a message count of at least 1 written without a sign. false when
// a line is anything else or the totals do not fit; the Maildir is then counted instead, so a
// line that cannot be taken at its word never makes the usage wrong.
bool sumUsageLines(const std::string& text, long long& bytes, unsigned long long& count) {
    long long totalBytes = 0;
    unsigned long long totalCount = 0;
    std::string::size_type pos = text.find('\n');
    while (pos != std::string::npos && pos + 1 < text.size()) {
        const std::string::size_type start = pos + 1;
        pos = text.find('\n', start);
        const std::string line =
            text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const char* p = line.c_str();
        char* end = nullptr;
        errno = 0;
        const long long lineBytes = std::strtoll(p, &end, 10);
        if (end == p || errno != 0 || (*end != ' ' && *end != '\t'))
            return false;
        p = end;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        const unsigned long long lineCount = std::strtoull(p, &end, 10);
        if (errno != 0 || *end != '\0' ||
            static_cast<std::size_t>(end - line.c_str()) != line.size() || lineCount == 0 ||
            __builtin_add_overflow(totalBytes, lineBytes, &totalBytes) ||
            __builtin_add_overflow(totalCount, lineCount, &totalCount))
            return false;
    }
    if (totalBytes < 0)
        return false;
    bytes = totalBytes;
    count = totalCount;
    return true;
}

// The usage recorded in the working directory's "maildirsize"; false when there is none that
// can be used.
bool recordedUsage(long long& bytes, unsigned long long& count) {
    UniqueFd fd = zavik::openNoFollow("maildirsize", O_RDONLY);
    if (!fd.valid())
        return false;
    std::string text(maildirsizeReadLimit + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = zavik::readSome(fd.get(), &text[got], text.size() - got);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        if (got > maildirsizeReadLimit)
            return false;
    }
    text.resize(got);
    return sumUsageLines(text, bytes, count);
}

bool popuserIds(uid_t& uid, gid_t& gid) {
    errno = 0;
    const passwd* pw = getpwnam("popuser");
    if (pw == nullptr) {
        failWith(errno, "user popuser not found");
        return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

} // namespace

namespace zavik {
namespace mail {

HomeFault composeMailboxHome(const char* domain, const char* mailname, std::string& home,
                             std::string& detail) {
    const CString ascii(idn_toascii(domain));
    if (!ascii) {
        detail = idn_strerror(idn_errno);
        return HomeFault::idn;
    }
    detail = checkPathComponent("domain name", ascii.get());
    if (detail.empty() && mailname != nullptr)
        detail = checkPathComponent("mail name", mailname);
    if (!detail.empty())
        return HomeFault::component;
    home = std::string(vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D)) + "/" + ascii.get();
    if (mailname != nullptr)
        home += std::string("/") + mailname;
    return HomeFault::none;
}

long long parsePanelLimit(const char* text) {
    if (text == nullptr)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    return end == text || errno == ERANGE ? -1 : value;
}

QuotaLimit effectiveQuotaLimit(long long limit, long long attachments) {
    if (limit < 0)
        return {0, false};
    const long long left = limit - attachments;
    if (left < 0)
        return {1, true};
    return {left == 0 ? 1 : left, false};
}

} // namespace mail
} // namespace zavik

namespace {

// Makes the directory maildir (never a link in its place) the working directory; its
// descriptor, invalid with errno when that failed and the working directory is unchanged.
UniqueFd enterMaildir(const char* maildir) {
    UniqueFd fd = openDirectoryAt(AT_FDCWD, maildir);
    if (fd.valid() && fchdir(fd.get()) < 0)
        return UniqueFd();
    return fd;
}

} // namespace

extern "C" {

int write_maildirpp_maildirsize(const char* maildir, uid_t uid, gid_t gid, long long bytesLimit,
                                unsigned long long countLimit) {
    const SavedWorkingDir start;
    if (!start.valid())
        return 0;
    const UniqueFd maildirFd = enterMaildir(maildir);
    if (!maildirFd.valid())
        return 0;
    const int written = writeMaildirsize(maildirFd.get(), uid, gid, bytesLimit, countLimit);
    if (written == 0) {
        const int saved = errno;
        (void)start.restore();
        errno = saved;
    }
    return written;
}

int store_mbox_quota(const char* domain, const char* mailname, long long bytes) {
    std::string home;
    std::string detail;
    switch (zavik::mail::composeMailboxHome(domain, mailname, home, detail)) {
    case zavik::mail::HomeFault::idn:
        return failWith(0, "idn_toascii(%s) failed: %s", domain, detail.c_str());
    case zavik::mail::HomeFault::component:
        return refuse(EINVAL, "%s", detail.c_str());
    case zavik::mail::HomeFault::none:
        break;
    }
    if (home.size() >= PATH_MAX)
        return refuse(ENAMETOOLONG,
                      "domain and/or user name too long to be stored on the filesystem");
    uid_t uid = 0;
    gid_t gid = 0;
    if (!popuserIds(uid, gid))
        return 0;

    const SavedWorkingDir start;
    if (!start.valid())
        return failWith(errno, "unable to get current working directory");
    if (chdir(home.c_str()) < 0)
        return failWith(errno, "unable to change to mbox folder %s: %s", home.c_str(),
                        std::strerror(errno));

    zavik::mail::QuotaLimit limit{};
    int stored = 0;
    if (mailboxLimit(bytes, limit))
        stored = write_maildirpp_maildirsize("./Maildir", uid, gid, limit.bytes, 0);
    const int saved = errno;
    (void)start.restore();
    errno = saved;
    return stored;
}

int rm_mbox_quota(const char* domain, const char* mailname) {
    const zavik::mysql::HandleInUse connection(nullptr);
    if (connection.get() == nullptr)
        return failWith(0, "unable to connect to MySQL");
    const CString escaped(mysql_escape_mail_entity(connection.get(), domain));
    if (!escaped)
        return 0;

    const std::string query =
        std::string("SELECT id FROM domains WHERE name='") + escaped.get() + "'";
    if (mysql_real_query(connection.get(), query.data(), query.size()) != 0)
        return failWith(0, "Unable to query domain ID: %s", mysql_error(connection.get()));
    struct ResultFree {
        void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
    };
    const std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_store_result(connection.get()));
    if (!result)
        return failWith(0, "Unable to get domain ID query result: %s",
                        mysql_error(connection.get()));
    const MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row == nullptr || row[0] == nullptr)
        return failWith(0, "No such domain %s", domain);
    const std::string domainId = row[0];

    // A limit that cannot be read is a failure, not "no limit": the mailbox keeps its file.
    const char* limit = get_dom_Limit(domainId.c_str(), "mbox_quota", connection.get());
    if (limit == nullptr)
        return 0;
    return store_mbox_quota(domain, mailname, zavik::mail::parsePanelLimit(limit));
}

int get_maildirpp_usage(const char* maildir, long long* bytes, unsigned long long* count) {
    const SavedWorkingDir start;
    if (!start.valid())
        return 0;
    const UniqueFd maildirFd = enterMaildir(maildir);
    if (!maildirFd.valid())
        return 0;
    int counted = 1;
    if (!recordedUsage(*bytes, *count)) {
        Usage usage;
        counted = scanMaildir(maildirFd.get(), usage) ? 1 : 0;
        *bytes = usage.bytes;
        *count = usage.count;
    }
    const int saved = errno;
    if (start.restore() < 0)
        return 0;
    errno = saved;
    return counted;
}

int get_maildirpp_messages_usage(long long* bytes, unsigned long long* count, time_t* newest) {
    const UniqueFd here = openDirectoryAt(AT_FDCWD, ".");
    Usage usage;
    const bool counted = here.valid() && scanMaildir(here.get(), usage);
    *bytes = usage.bytes;
    *count = usage.count;
    *newest = usage.newest.tv_sec;
    return counted ? 1 : 0;
}

char* mysql_escape_mail_entity(MYSQL* connection, const char* name) {
    const CString ascii(idn_toascii(name));
    if (!ascii) {
        failWith(0, "idn_toascii(%s) failed: %s", name, idn_strerror(idn_errno));
        return nullptr;
    }
    const std::size_t length = std::strlen(ascii.get());
    CString escaped(static_cast<char*>(std::malloc(2 * length + 1)));
    if (!escaped) {
        failWith(ENOMEM, "unable to allocate memory to properly escape %s", name);
        return nullptr;
    }
    mysql_real_escape_string(connection, escaped.get(), ascii.get(),
                             static_cast<unsigned long>(length));
    return escaped.release();
}
}
