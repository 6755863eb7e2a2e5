// The SPF setting files.
//
// The values come from the panel and are written byte for byte; the file is never opened by its
// name for writing: a mkstemp sibling gets the value, the old file's owner and mode, and is made
// durable before it is renamed over the name, so the checker reads the old value or the new one
// and a link standing at the name is replaced, not written through.
#include "mail/spf_control.h"

#include "common/SiblingTempFile.h"
#include "common/libfile.h"
#include "common/liblog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t kNewFileMode = 0644;

} // namespace

extern "C" {

int update_spf_file_and_parameter(const char* path, const char* value) {
    struct stat old {};
    const bool replacing = lstat(path, &old) == 0 && S_ISREG(old.st_mode);
    zavik::SiblingTempFile fresh(path);
    if (!fresh.valid() || (replacing && fchown(fresh.fd(), old.st_uid, old.st_gid) < 0) ||
        fchmod(fresh.fd(), replacing ? old.st_mode & 07777 : kNewFileMode) < 0) {
        messlog2(0, 1, "Unable to open file %s for writing: %s", path, std::strerror(errno));
        return -1;
    }
    const char* text = value != nullptr ? value : "";
    if (!zavik::writeAll(fresh.fd(), text, std::strlen(text)) || fresh.close() < 0 ||
        fresh.commit() < 0) {
        messlog2(0, 1, "Unable to close file %s: %s", path, std::strerror(errno));
        return -1; // the sibling goes with fresh
    }
    return 0;
}

int update_spf(const char* behavior, const char* rules, const char* guess, const char* exp) {
    struct Setting {
        const char* value;
        const char* path;
        const char* failure;
    };
    const Setting settings[] = {
        {behavior, SPF_BEHAVIOR_FILE, "Unable to update 'spf_behavior' parameter"},
        {rules, SPF_RULES_FILE, "Unable to update 'spf_rules' parameter"},
        {guess, SPF_GUESS_FILE, "Unable to update 'spf_guess' parameter"},
        {exp, SPF_EXP_FILE, "Unable to update 'spf_exp' parameter"},
    };
    for (const Setting& setting : settings) {
        if (setting.value == nullptr) {
            continue;
        }
        if (update_spf_file_and_parameter(setting.path, setting.value) != 0) {
            errno = 0; // the system error was shown with the file's own message
            messlog2(0, 1, "%s", setting.failure);
            return -1;
        }
    }
    return 0;
}
}
