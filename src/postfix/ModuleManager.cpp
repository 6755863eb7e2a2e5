// The module manager: master.cf and the disabled entries as two contents, moves between them,
// and stores that put both replacements in place only when both are written. See
// ModuleManager.h for what each failure leaves behind.
#include "postfix/ModuleManager.h"

#include "common/TmpFile.h"
#include "postfix/MainCfManager.h"
#include "postfix/MasterCfParser.h"
#include "postfix/PostfixError.h"

#include <boost/filesystem/exception.hpp>
#include <boost/spirit/include/classic_file_iterator.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ios>
#include <optional>
#include <stdexcept>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

// Wraps an errno value in the system category, so the exception's message carries the OS text
// along with the operation and the path.
boost::filesystem::filesystem_error fileError(const std::string& operation, const std::string& path,
                                              int err) {
    return boost::filesystem::filesystem_error(
        operation, path, boost::system::error_code(err, boost::system::system_category()));
}

// The replacement of one file: written in full, synced and given its mode when constructed (or
// removed again, and the error thrown), renamed over the target by commit(). Until then the
// target is untouched, and the temporary file goes with the object.
class Replacement {
public:
    Replacement(const MasterCfContent& content, const std::string& target)
        : target_(target), file_(target) {
        // With these bits set, a failed write, flush or close throws ios_base::failure, which is
        // rethrown below as a filesystem_error.
        file_.exceptions(std::ios_base::badbit | std::ios_base::failbit);
        // errno is cleared so that a stale value is not reported; when the stream fails without
        // setting errno, EIO is used instead.
        errno = 0;
        try {
            content.write(file_);
            file_.flush();
        } catch (const std::ios_base::failure&) {
            throw fileError("write", file_.getFileName(), errno != 0 ? errno : EIO);
        }
        // The mode is set on the open descriptor before the rename, so the target appears with
        // 0644 from its first moment; fchmod is not masked by the umask.
        if (::fchmod(file_.fd(), 0644) != 0) {
            throw fileError("chmod", file_.getFileName(), errno);
        }
        errno = 0;
        try {
            // Closing can flush buffered output, so it fails the same way a write does.
            file_.close();
        } catch (const std::ios_base::failure&) {
            throw fileError("write", file_.getFileName(), errno != 0 ? errno : EIO);
        }
    }

    void commit() {
        // Automatic cleanup is switched off before the rename. A failed rename unlinks the
        // temporary file here instead, and errno is saved first because unlink may change it.
        file_.setAutoclean(false);
        if (std::rename(file_.getFileName().c_str(), target_.c_str()) != 0) {
            const int err = errno;
            (void)::unlink(file_.getFileName().c_str());
            throw boost::filesystem::filesystem_error(
                "rename", file_.getFileName(), target_,
                boost::system::error_code(err, boost::system::system_category()));
        }
    }

private:
    std::string target_;
    TmpFile file_;
};

} // namespace

std::string smtpdProxyAddress() {
    return std::string("127.0.0.1") + ":" + "10025";
}

SmtpdModule::SmtpdModule() {
    name = "smtp";
    type = ModuleType::inet;
    priv = false;
    command = {"smtpd", "-o smtpd_proxy_filter=" + smtpdProxyAddress()};
}

SubmissionModule::SubmissionModule() {
    name = "submission";
    type = ModuleType::inet;
    priv = false;
    // Each "-o name=value" is one command word. The client restrictions let only
    // SASL-authenticated clients through, and the sender restrictions are set empty.
    command = {"smtpd",
               "-o smtpd_enforce_tls=yes",
               "-o smtpd_tls_security_level=encrypt",
               "-o smtpd_sasl_auth_enable=yes",
               "-o smtpd_client_restrictions=permit_sasl_authenticated,reject",
               "-o smtpd_sender_restrictions=",
               "-o smtpd_proxy_filter=" + smtpdProxyAddress()};
}

ModuleManager& ModuleManager::getInstance() {
    static ModuleManager instance;
    return instance;
}

ModuleManager::ModuleManager() {
    // The value main.cf gave when its manager was made, so that one command asks postconf once.
    const MainCfManager& mainCf = MainCfManager::getInstance();
    // Postconf is asked again only when the main.cf manager had to fall back to the built-in
    // default.
    const std::string directory = !mainCf.configDirectory().empty()
                                      ? mainCf.configDirectory()
                                      : mainCf.getStringValue("config_directory", false);
    if (directory.empty()) {
        throw PostfixConfigurationError("unable to determine Postfix config_directory parameter");
    }
    masterCf_ = directory + "/master.cf";
}

void ModuleManager::requireLoaded() const {
    // Only loadModules sets enabled_, so every query and edit needs one load first.
    if (!enabled_) {
        throw std::logic_error("modules configuration isn't loaded yet");
    }
}

MasterCfContent& ModuleManager::disabledContent() {
    // Created the first time an entry is disabled when no disabled file was loaded; a null
    // disabled_ means there is nothing to write for it.
    if (!disabled_) {
        disabled_ = std::make_unique<MasterCfContent>();
    }
    return *disabled_;
}

bool ModuleManager::holdsLock(const std::string& path) const noexcept {
    // A Transaction locks only master.cf, so that path is the only one that counts as held.
    return lockDepth_ > 0 && path == masterCf_;
}

void ModuleManager::loadModules(bool force) {
    // A loaded content is reused unless force is set or a transaction is open and the content was
    // read before its lock. For example, after a Transaction opens at depth 1 with
    // loadedUnderLock_ false, this reads again under the lock.
    if (enabled_ && !force && (lockDepth_ == 0 || loadedUnderLock_)) {
        return;
    }
    std::unique_ptr<MasterCfContent> enabled = loadMasterCf(masterCf_);
    std::unique_ptr<MasterCfContent> disabled;
    struct stat st {};
    // A missing disabled file is no error. Any other stat failure still goes to loadMasterCf,
    // which throws.
    if (::stat(disabledPath, &st) == 0 || errno != ENOENT) {
        disabled = loadMasterCf(disabledPath);
    }
    // Both files are parsed before either member changes, so a failed load leaves the earlier
    // contents and flags as they were.
    enabled_ = std::move(enabled);
    if (disabled) {
        disabled_ = std::move(disabled);
    }
    enabledDirty_ = false;
    disabledDirty_ = false;
    disabledGained_ = false;
    loadedUnderLock_ = lockDepth_ > 0;
}

bool ModuleManager::storeModules(bool force) {
    requireLoaded();
    const bool writeEnabled = enabledDirty_ || force;
    const bool writeDisabled = disabled_ && (disabledDirty_ || force);

    // Locks in one order (master.cf, then the disabled file) in every run.
    std::optional<MKLock> enabledLock;
    std::optional<MKLock> disabledLock;
    if (writeEnabled && !holdsLock(masterCf_)) {
        enabledLock.emplace(masterCf_);
    }
    if (writeDisabled && !holdsLock(disabledPath)) {
        disabledLock.emplace(disabledPath);
    }
    // Both replacements are fully written before either rename, so a write failure leaves both
    // targets untouched.
    std::optional<Replacement> enabledFile;
    std::optional<Replacement> disabledFile;
    if (writeEnabled) {
        enabledFile.emplace(*enabled_, masterCf_);
    }
    if (writeDisabled) {
        disabledFile.emplace(*disabled_, disabledPath);
    }

    const auto commitEnabled = [&] {
        if (enabledFile) {
            enabledFile->commit();
            enabledDirty_ = false;
        }
    };
    const auto commitDisabled = [&] {
        if (disabledFile) {
            disabledFile->commit();
            disabledDirty_ = false;
            disabledGained_ = false;
        }
    };
    // When entries moved into the disabled file, it is renamed first; when they moved out,
    // master.cf is. Either way, a failure between the two renames leaves a moved entry in both
    // files rather than in neither.
    if (disabledGained_) {
        commitDisabled();
        commitEnabled();
    } else {
        commitEnabled();
        commitDisabled();
    }
    // Reports whether master.cf itself was rewritten.
    return writeEnabled;
}

bool ModuleManager::hasModule(const std::string& name, ModuleType type,
                              boost::tribool enabled) const {
    requireLoaded();
    const bool inEnabled = enabled_->hasModule(name, type);
    const bool inDisabled = disabled_ && disabled_->hasModule(name, type);
    // true asks master.cf only and false the disabled file only. Indeterminate passes both tests
    // as false and falls through to either.
    if (enabled) {
        return inEnabled;
    }
    if (!enabled) {
        return inDisabled;
    }
    return inEnabled || inDisabled;
}

std::pair<const ModuleInfo&, const std::string&>
ModuleManager::getModule(const std::string& name, ModuleType type, boost::tribool enabled) const {
    requireLoaded();
    if (!boost::indeterminate(enabled)) {
        if (enabled) {
            return enabled_->getModule(name, type);
        }
        if (!disabled_) {
            throw std::out_of_range("no such module " + name);
        }
        return disabled_->getModule(name, type);
    }
    // Master.cf wins when the entry is in both. An entry in neither still goes to master.cf's
    // content, which throws std::out_of_range.
    if (enabled_->hasModule(name, type) || !disabled_) {
        return enabled_->getModule(name, type);
    }
    return disabled_->getModule(name, type);
}

void ModuleManager::addModule(const ModuleInfo& info, bool enabled) {
    requireLoaded();
    const std::string line = moduleLine(info);
    if (enabled) {
        enabled_->addModule(info, line);
        enabledDirty_ = true;
        // After an add, the entry lives in exactly one of the two contents.
        if (disabled_ && disabled_->removeModule(info.name, info.type)) {
            disabledDirty_ = true;
        }
        return;
    }
    disabledContent().addModule(info, line);
    disabledDirty_ = true;
    disabledGained_ = true;
    if (enabled_->removeModule(info.name, info.type)) {
        enabledDirty_ = true;
    }
}

void ModuleManager::enableModule(const std::string& name, ModuleType type) {
    requireLoaded();
    if (enabled_->hasModule(name, type)) {
        return;
    }
    if (!disabled_ || !disabled_->hasModule(name, type)) {
        throw std::out_of_range("no such module " + name);
    }
    // Info and text are copied into the enabled content before the removal, because entry refers
    // into disabled_, which removeModule erases. The stored text moves verbatim, keeping its
    // original formatting.
    const auto entry = disabled_->getModule(name, type);
    enabled_->addModule(entry.first, entry.second);
    disabled_->removeModule(name, type);
    enabledDirty_ = true;
    disabledDirty_ = true;
}

void ModuleManager::disableModule(const std::string& name, ModuleType type) {
    requireLoaded();
    if (!enabled_->hasModule(name, type)) {
        return;
    }
    // Same order as enableModule: copy first, then remove, since entry refers into enabled_.
    const auto entry = enabled_->getModule(name, type);
    disabledContent().addModule(entry.first, entry.second);
    enabled_->removeModule(name, type);
    enabledDirty_ = true;
    disabledDirty_ = true;
    disabledGained_ = true;
}

void ModuleManager::removeModule(const std::string& name, ModuleType type) {
    requireLoaded();
    // An entry is removed from whichever content holds it; a missing entry changes nothing and is
    // no error.
    if (enabled_->removeModule(name, type)) {
        enabledDirty_ = true;
    }
    if (disabled_ && disabled_->removeModule(name, type)) {
        disabledDirty_ = true;
    }
}

std::unique_ptr<MasterCfContent> ModuleManager::loadMasterCf(const std::string& path) {
    // The mapping iterator would open a FIFO and wait on it; only a regular file is read.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw PostfixConfigurationError("unable to open " + path);
    }
    // An empty file cannot be mapped, and is refused like one that cannot be opened.
    boost::spirit::classic::file_iterator<char> mapped(path);
    if (!mapped) {
        throw PostfixConfigurationError("unable to open " + path);
    }
    // The grammar walks the mapped characters themselves, while the iterator keeps the mapping:
    // each copy of the iterator updates the mapping's shared count atomically, and the grammar
    // copies its iterator at every step it may have to take back (30 times the parse's own cost).
    const char* const first = &*mapped;
    // The end pointer is derived from the mapping's length, so the parse runs on plain pointers
    // while mapped stays alive until it returns.
    const char* const last = first + (mapped.make_end() - mapped);
    auto content = std::make_unique<MasterCfContent>();
    if (!parseMasterCf(first, last, *content)) {
        throw PostfixConfigurationError("unable to parse " + path);
    }
    return content;
}

void ModuleManager::storeMasterCf(const MasterCfContent& content, const std::string& path) const {
    std::optional<MKLock> lock;
    // The lock is skipped when the open Transaction already holds it for this path.
    if (!holdsLock(path)) {
        lock.emplace(path);
    }
    Replacement(content, path).commit();
}

ModuleManager::Transaction::Transaction(ModuleManager& manager) : manager_(manager) {
    // Only the outermost transaction takes the lock and clears loadedUnderLock_, so the next
    // loadModules reads again under it; nested ones only count.
    if (manager_.lockDepth_ == 0) {
        lock_ = std::make_unique<MKLock>(manager_.masterCf_);
        manager_.loadedUnderLock_ = false;
    }
    ++manager_.lockDepth_;
}

ModuleManager::Transaction::~Transaction() {
    --manager_.lockDepth_;
    // Once the count is back to zero, loadedUnderLock_ no longer describes any held lock. lock_ is
    // released after this body, when the members are destroyed.
    if (manager_.lockDepth_ == 0) {
        manager_.loadedUnderLock_ = false;
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik
