// Autoresponder attachments; see attachments.h.
#include "mail/attachments.h"

#include "common/UniqueFd.h"
#include "common/dir_fd.h"
#include "common/idn.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/path_component.h"
#include "common/read_configuration.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using zavik::DirPtr;
using zavik::UniqueFd;

const char* const kAttachmentDir = "@attachments";
constexpr mode_t kAttachmentMode = 0644;
constexpr int kTemporaryNameTries = 100;

// The ASCII form of domain; a name the IDN library cannot convert ends the process.
std::string asciiDomain(const char* domain) {
    const std::unique_ptr<char, zavik::FreeDeleter> ascii(idn_toascii(domain));
    if (!ascii) {
        messlog2(1, 1, "idn_toascii() failed: %s", idn_strerror(idn_errno));
    }
    return ascii.get();
}

// True when every name can stand as one path component; otherwise false after the refusal.
bool componentsFine(std::initializer_list<std::pair<const char*, const std::string*>> names) {
    for (const auto& [what, value] : names) {
        const std::string fault = zavik::checkPathComponent(what, *value);
        if (!fault.empty()) {
            errno = 0;
            messlog2(0, 1, "%s", fault.c_str());
            return false;
        }
    }
    return true;
}

std::string domainRoot(const std::string& domain) {
    return std::string(vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D)) + "/" + domain;
}

// The directory root/<components...> reached one component at a time without following a
// link below the root; invalid with errno.
UniqueFd openBelowRoot(std::initializer_list<const char*> components) {
    UniqueFd fd = zavik::openDirectoryAt(AT_FDCWD, vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D));
    for (const char* component : components) {
        if (!fd.valid())
            break;
        fd = zavik::openDirectoryAt(fd.get(), component, zavik::LinkRefusal::loop);
    }
    return fd;
}

// Closes the stream, reporting a failure: 0 or -1.
int closeListing(DirPtr dir) {
    if (closedir(dir.release()) < 0) {
        messlog2(0, 1, "Unable to close dir: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// A new file in the directory dirFd under a random name, created there and nowhere else;
// removed on destruction unless it was renamed into place.
class TemporaryAttachment {
public:
    explicit TemporaryAttachment(int dirFd) : dirFd_(dirFd) {
        for (int i = 0; i < kTemporaryNameTries && !fd_.valid(); ++i) {
            std::uint64_t random = 0;
            if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
                return;
            char name[64];
            (void)std::snprintf(name, sizeof name, ".attachment.%016" PRIx64, random);
            fd_ = UniqueFd(zavik::retryOnEintr([&] {
                return openat(dirFd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
            }));
            if (fd_.valid())
                name_ = name;
            else if (errno != EEXIST)
                return;
        }
    }
    TemporaryAttachment(const TemporaryAttachment&) = delete;
    TemporaryAttachment& operator=(const TemporaryAttachment&) = delete;
    ~TemporaryAttachment() {
        const int saved = errno;
        (void)fd_.close();
        if (!name_.empty())
            (void)unlinkat(dirFd_, name_.c_str(), 0);
        errno = saved;
    }

    bool valid() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }

    // Makes the content durable, closes the file and renames it over name: 0, or -1 with errno.
    int commit(const char* name) {
        if (fsync(fd_.get()) < 0 || fd_.close() < 0)
            return -1;
        if (renameat(dirFd_, name_.c_str(), dirFd_, name) < 0)
            return -1;
        name_.clear();
        return 0;
    }

private:
    int dirFd_;
    UniqueFd fd_;
    std::string name_;
};

// Copies everything from the descriptor in to out: true, or false with errno.
bool copyAll(int in, int out) {
    char block[65536];
    for (;;) {
        const ssize_t n = zavik::readSome(in, block, sizeof block);
        if (n <= 0)
            return n == 0;
        if (!zavik::writeAll(out, block, static_cast<std::size_t>(n)))
            return false;
    }
}

// The copy of add_attachment; false with errno.
bool copyAttachment(const char* sourceFile, int dirFd, const char* attachmentName) {
    // The upload is read only when it is a regular file reached without a link, so a link to a
    // secret file is never copied where the mail user can read it; a FIFO is not waited on.
    const UniqueFd source(zavik::retryOnEintr([&] {
        return open(sourceFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }));
    if (!source.valid())
        return false;
    struct stat st {};
    if (fstat(source.get(), &st) < 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    TemporaryAttachment target(dirFd);
    return target.valid() && copyAll(source.get(), target.fd()) &&
           fchmod(target.fd(), kAttachmentMode) == 0 && target.commit(attachmentName) == 0;
}

// One attachment of a mail name: its names checked (a refusal reported), its path for messages,
// and its directory opened through descriptors.
class AttachmentTarget {
public:
    AttachmentTarget(const char* mailname, const char* domain, const char* attachmentName)
        : ascii_(asciiDomain(domain)), mailname_(mailname), attachment_(attachmentName) {
        named_ = componentsFine({{"domain name", &ascii_},
                                 {"mail name", &mailname_},
                                 {"attachment file name", &attachment_}});
        // Formed now: reading the configuration may change errno, which a failure reports.
        path_ = domainRoot(ascii_) + "/" + mailname_ + "/" + kAttachmentDir + "/" + attachment_;
    }

    bool named() const noexcept { return named_; }
    const std::string& path() const noexcept { return path_; }
    UniqueFd openDirectory() const {
        return openBelowRoot({ascii_.c_str(), mailname_.c_str(), kAttachmentDir});
    }

private:
    std::string ascii_;
    std::string mailname_;
    std::string attachment_;
    std::string path_;
    bool named_ = false;
};

} // namespace

extern "C" {

int list_attachments(const char* mailname, const char* domain, int inBlocks, int fullName) {
    if (mailname == nullptr || *mailname == '\0') {
        errno = 0;
        messlog2(1, 1, "MailName empty for domain '%s'", domain);
    }
    const std::string ascii = asciiDomain(domain);
    const std::string name = mailname;
    if (!componentsFine({{"domain name", &ascii}, {"mail name", &name}}))
        return -1;
    const std::string path = domainRoot(ascii) + "/" + name + "/" + kAttachmentDir;
    UniqueFd fd = openBelowRoot({ascii.c_str(), mailname, kAttachmentDir});
    DirPtr dir = zavik::streamDirectory(fd);
    if (!dir) {
        messlog2(0, 1, "Unable to open dir %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    while (const dirent* entry = zavik::nextEntry(dir.get())) {
        const std::string full = path + "/" + entry->d_name;
        struct stat st {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            messlog2(0, 1, "stat %s failed: %s", full.c_str(), std::strerror(errno));
            return -1;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        const long long size = inBlocks != 0 ? static_cast<long long>(st.st_blocks) * 512
                                             : static_cast<long long>(st.st_size);
        std::printf("%s\t%lld\n", fullName != 0 ? full.c_str() : entry->d_name, size);
    }
    if (errno != 0) {
        messlog2(0, 1, "Unable to read dir %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return closeListing(std::move(dir));
}

int list_all_attachments(const char* domain, int inBlocks, int fullName) {
    const std::string ascii = asciiDomain(domain);
    if (!componentsFine({{"domain name", &ascii}}))
        return -1;
    const std::string root = domainRoot(ascii);
    UniqueFd fd = openBelowRoot({ascii.c_str()});
    DirPtr dir = zavik::streamDirectory(fd);
    if (!dir) {
        messlog2(0, 1, "Unable to open dir %s: %s\n", root.c_str(), std::strerror(errno));
        return -1;
    }
    while (const dirent* entry = zavik::nextEntry(dir.get())) {
        struct stat st {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            (void)list_attachments(entry->d_name, ascii.c_str(), inBlocks, fullName);
        }
        errno = 0; // a mail name's failure is its own; the walk goes on
    }
    return closeListing(std::move(dir));
}

int add_attachment(const char* mailname, const char* domain, const char* sourceFile,
                   const char* attachmentName) {
    const AttachmentTarget target(mailname, domain, attachmentName);
    if (!target.named())
        return -1;
    const UniqueFd dir = target.openDirectory();
    if (!dir.valid() || !copyAttachment(sourceFile, dir.get(), attachmentName)) {
        messlog2(0, 1, "Unable to copy the attachment file %s to %s\n", sourceFile,
                 target.path().c_str());
        return -1;
    }
    return 0;
}

int remove_attachment(const char* mailname, const char* domain, const char* attachmentName) {
    const AttachmentTarget target(mailname, domain, attachmentName);
    if (!target.named())
        return -1;
    const UniqueFd dir = target.openDirectory();
    // Without the directory there is no attachment to remove; a link in its place is a failure.
    if ((!dir.valid() && errno != ENOENT) ||
        (dir.valid() && unlinkat(dir.get(), attachmentName, 0) < 0 && errno != ENOENT)) {
        messlog2(0, 1, "Unable to delete the attachment file %s: %s\n", target.path().c_str(),
                 std::strerror(errno));
        return -1;
    }
    return 0;
}
}
