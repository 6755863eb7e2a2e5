// ModuleManager: switches Postfix services on and off in master.cf without losing them. A
// service switched off is moved, text and all, to the file of disabled entries
// (/var/spool/postfix/zavik/master.cf.disabled, the same format) and moved back to the end of
// master.cf when switched on again; new entries are written from their definitions (SmtpdModule,
// SubmissionModule). Only whole entries change; every other line of both files is written back
// as it was read. master.cf is config_directory + "/master.cf".
//
// Failures: an operation before loadModules() throws std::logic_error ("modules configuration
// isn't loaded yet"); a file that cannot be read throws PostfixConfigurationError
// ("unable to open " + path: missing, not a regular file, or empty) and one that does not parse
// to its end "unable to parse " + path, and nothing is written then. An entry that is nowhere
// throws std::out_of_range ("no such module " + name). A store writes each file to a temporary
// file beside it and renames it into place only when both replacements are written in full, so a
// failure while writing (a full file system) leaves both files as they were and keeps the
// changes pending (the MKLock error, or a Boost filesystem error naming "write", "chmod" or
// "rename"). Only the two renames cannot be undone together: when an entry moved into the
// disabled file, that file is renamed first, otherwise master.cf, so an interruption between them
// leaves a moved entry in both files rather than in neither.
//
// Concurrency. Each write is made under the hashed lock on its target path. A module command
// holds the master.cf lock from before loadModules() to the end of storeModules() with a
// Transaction, so concurrent commands run their read-modify-write cycles one after the other and
// every change lands:
//
//     ModuleManager& modules = ModuleManager::getInstance();
//     const ModuleManager::Transaction transaction(modules); // waits for other runs
//     modules.loadModules(false);                            // reads both files again
//     modules.disableModule("submission", ModuleType::inet);
//     if (modules.storeModules(false))
//         ... reload Postfix ...
//
// While a Transaction lives, stores do not lock master.cf again (a second flock from this
// process would wait for itself forever); the disabled file is still locked for its write. The
// first loadModules() inside a Transaction reads both files even when contents were loaded
// before it (unstored changes made before it are dropped). Transactions nest; only the outermost
// one takes and releases the lock. It undoes nothing: it only orders runs.
#ifndef MAILVANE_POSTFIX_MODULEMANAGER_H
#define MAILVANE_POSTFIX_MODULEMANAGER_H

#include "common/MKLock.h"
#include "postfix/MasterCfContent.h"

#include <boost/logic/tribool.hpp>

#include <memory>
#include <string>
#include <utility>

namespace zavik {
namespace mail {
namespace postfix {

// The address both listeners hand mail to: "127.0.0.1:10025".
std::string smtpdProxyAddress();

// "smtp inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025"
class SmtpdModule : public ModuleInfo {
public:
    SmtpdModule();
};

// "submission inet n - - - - smtpd -o smtpd_enforce_tls=yes ... -o smtpd_proxy_filter=..."
class SubmissionModule : public ModuleInfo {
public:
    SubmissionModule();
};

class ModuleManager {
public:
    class Transaction;

    // The file of disabled entries.
    static constexpr const char* disabledPath = "/var/spool/postfix/zavik/master.cf.disabled";

    // Created on the first call: reads config_directory (main.cf's own value; a failure of the
    // read propagates) and throws PostfixConfigurationError "unable to determine Postfix
    // config_directory parameter" when it is empty.
    static ModuleManager& getInstance();

    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // Reads master.cf, and the disabled file when it exists (otherwise keeps the disabled content
    // as it is: none on a first load). Does nothing when loaded already and force is false,
    // unless the contents were read before the Transaction that now holds the lock.
    void loadModules(bool force);
    // Writes master.cf when it changed (or force), and the disabled file when there is one and
    // it changed (or force). True when master.cf was written: only then need Postfix reload.
    bool storeModules(bool force);

    // enabled: true asks master.cf, false the disabled entries, indeterminate both in that order.
    bool hasModule(const std::string& name, ModuleType type,
                   boost::tribool enabled = boost::indeterminate) const;
    // The entry and its text, valid until the next change or load; std::out_of_range
    // "no such module " + name.
    std::pair<const ModuleInfo&, const std::string&>
    getModule(const std::string& name, ModuleType type,
              boost::tribool enabled = boost::indeterminate) const;
    // Writes the entry of a definition (moduleLine) into master.cf (enabled) or the disabled
    // entries, replacing an entry of the same name and type there in place and removing one from
    // the other file.
    void addModule(const ModuleInfo& info, bool enabled);
    // Moves an entry from the disabled entries to the end of master.cf; nothing when it is
    // enabled already; std::out_of_range "no such module " + name when it is in neither.
    void enableModule(const std::string& name, ModuleType type);
    // Moves an entry from master.cf to the end of the disabled entries; nothing when master.cf
    // does not have it.
    void disableModule(const std::string& name, ModuleType type);
    // Removes the entry from both.
    void removeModule(const std::string& name, ModuleType type);

    // Reads a file into a new content (PostfixConfigurationError "unable to open " or
    // "unable to parse " + path).
    static std::unique_ptr<MasterCfContent> loadMasterCf(const std::string& path);
    // Replaces the file at path with the content's text form, mode 0644, under the lock on path
    // unless a Transaction of this process holds it. On failure the file is as it was.
    void storeMasterCf(const MasterCfContent& content, const std::string& path) const;

    const std::string& masterCfPath() const noexcept { return masterCf_; }
    // Whether a Transaction of this process holds the master.cf lock.
    bool holdsMasterCfLock() const noexcept { return lockDepth_ > 0; }

private:
    ModuleManager();
    ~ModuleManager() = default;

    void requireLoaded() const;
    MasterCfContent& disabledContent();
    // Whether this process holds the lock on path already.
    bool holdsLock(const std::string& path) const noexcept;

    std::string masterCf_;
    std::unique_ptr<MasterCfContent> enabled_;
    std::unique_ptr<MasterCfContent> disabled_;
    bool enabledDirty_ = false;
    bool disabledDirty_ = false;
    bool disabledGained_ = false; // an entry moved into the disabled content since the last store
    int lockDepth_ = 0;           // Transactions alive in this process
    bool loadedUnderLock_ = false;
};

// Holds the master.cf lock (hashed, waiting for other holders) while it lives. See above.
class ModuleManager::Transaction {
public:
    explicit Transaction(ModuleManager& manager);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

private:
    ModuleManager& manager_;
    std::unique_ptr<MKLock> lock_; // the outermost Transaction's
};

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
