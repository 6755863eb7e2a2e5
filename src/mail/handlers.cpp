// The mail handler store: records under info/, queue entries per hook, type and type value,
// and the refresh program that mirrors the tree for the runner.
//
// Only root writes below /opt/vop/handlers, so the danger here is not a planted link but a value
// that walks out of the tree: every template, hook, type value and priority, and every handler
// name and parameter name read back from a record, passes the shared path component check before
// a path is composed from it. The walks over info/ read the names first and act afterwards, so
// the records they add (copies) or delete (removals) never disturb the walk itself.
#include "mail/handlers.h"

#include "common/file_str.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/libtree.h"
#include "common/path_component.h"
#include "common/product_log.h"
#include "common/string.h"
#include "process/forkexec.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using CString = std::unique_ptr<char, zavik::FreeDeleter>;

// Every composed path stays below this length.
constexpr std::size_t pathLimit = 4096;
// Parameter values of this length or more cannot be read.
constexpr std::size_t parameterSize = 311;

// Record directories live here, one per handler; its entries are the names that recordNames lists
// and that get_template_from_name parses.
const char* const infoDir = HANDLERS_INFO_D;
const char* const globalType = "global";
// The spelling in this table is what addHandler stores in the handler-type file. It is also the
// name of the file that holds the type value and the type component of the queue path. A global
// handler has no type value file; it has an empty flag file named "global" instead.
const char* const handlerTypes[] = {"sender", "recipient", "sender-domain", "recipient-domain",
                                    globalType};

// Only for log messages, so that a null argument prints as "(null)".
const char* orNull(const char* s) {
    return s != nullptr ? s : "(null)";
}

// Turns a null argument into the empty string before it reaches a check, a stat or a string
// concatenation.
const char* orEmpty(const char* s) {
    return s != nullptr ? s : "";
}

bool isEmpty(const char* s) {
    return s == nullptr || *s == '\0';
}

// The limit is exclusive. A composed path of 4095 characters passes and one of 4096 is refused.
bool tooLong(const std::string& path) {
    return path.size() >= pathLimit;
}

// lstat does not follow a final link, so a dangling link still counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The table's spelling of type, which is matched ignoring case; null for an unknown type.
const char* knownType(const char* type) {
    // Null and "" are unknown types. "Recipient" or "RECIPIENT" both give back the table's
    // "recipient", and that spelling is used from then on.
    if (isEmpty(type))
        return nullptr;
    for (const char* known : handlerTypes) {
        if (strcasecmp(known, type) == 0)
            return known;
    }
    return nullptr;
}

bool isGlobal(const char* tableType) {
    return std::strcmp(tableType, globalType) == 0;
}

// False, after the refusal, when value must not become a path component.
bool usableComponent(const char* what, const std::string& value) {
    // The shared check gives the empty string to accept a value and a ready-made message to refuse
    // it. what names the value inside that message.
    const std::string refusal = zavik::checkPathComponent(what, value);
    if (refusal.empty())
        return true;
    zavik_log(ZAVIK_LOG_ERR, "%s", refusal.c_str());
    return false;
}

// Composes without checking, so callers pass a name that has already been through usableComponent
// or that came from recordNames.
std::string recordPath(const std::string& name) {
    return std::string(infoDir) + "/" + name;
}

// The names in info/ but "." and "..", in directory order. False after the message when the
// directory cannot be read.
bool recordNames(std::vector<std::string>& names) {
    // Closes the directory on every return path, including the error returns after a partial read.
    struct DirCloser {
        void operator()(DIR* d) const { (void)closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(opendir(infoDir));
    if (!dir) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to open directory %s: %s", infoDir, std::strerror(errno));
        return false;
    }
    for (;;) {
        // readdir returns null both at the end of the directory and on error. Clearing errno first
        // is what tells the two apart at the check after the loop.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr)
            break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    if (errno != 0) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to open directory %s: %s", infoDir, std::strerror(errno));
        return false;
    }
    return true;
}

// The first line of the file at path, trimmed.
bool readLine(const std::string& path, std::string& value) {
    // The fixed buffer bounds what a parameter can hold. Any failure of get_string_from_file is
    // logged with the path and gives false.
    char buffer[parameterSize];
    if (get_string_from_file(buffer, sizeof buffer, path.c_str()) != 0) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to get string from file: %s\n", path.c_str());
        return false;
    }
    value = buffer;
    return true;
}

// The first line of the file field of the record name, as readLine gives it; a path too long to
// exist is refused with a message of its own.
bool readRecordField(const std::string& name, const char* field, std::string& value) {
    // The path is built as info/<name>/<field>. A failure of the length check or of the read makes
    // get_handler_name abandon its whole search.
    const std::string path = recordPath(name) + "/" + field;
    if (tooLong(path)) {
        zavik_log(ZAVIK_LOG_ERR, "Path '%s/%s/%s' is too long to be stored in the filesystem",
                  infoDir, name.c_str(), field);
        return false;
    }
    return readLine(path, value);
}

// Both components are checked before the path is composed, so a name such as "../x" or a parameter
// such as "a/b" never reaches stat.
bool handlerParameter(const std::string& name, const std::string& param, std::string& value) {
    if (!usableComponent("handler name", name) || !usableComponent("handler parameter", param))
        return false;
    const std::string path = recordPath(name) + "/" + param;
    if (tooLong(path)) {
        zavik_log(ZAVIK_LOG_ERR,
                  "either handler name '%s' or param '%s' are too long to be stored in the "
                  "filesystem",
                  name.c_str(), param.c_str());
        return false;
    }
    struct stat st {};
    // Only a missing file or a non-directory in the path is reported as "no such parameter". Any
    // other stat failure, such as EACCES, falls through to readLine, which logs its own message.
    if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        zavik_log(ZAVIK_LOG_ERR, "No such parameter '%s' for handler '%s'", param.c_str(),
                  name.c_str());
        return false;
    }
    return readLine(path, value);
}

// Runs the refresh program when there is one; its result, 0 without one.
int refreshHandlerTree() {
    // When there is nothing regular with the owner's execute bit at that path, the refresh is
    // skipped and counts as success.
    struct stat st {};
    if (stat(HANDLERS_REFRESH_PROGRAM, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & S_IXUSR) == 0)
        return 0;
    // execv-style argv needs writable char pointers, hence the local arrays rather than string
    // literals.
    char program[] = HANDLERS_REFRESH_PROGRAM;
    char refresh[] = "refresh";
    char* const argv[] = {program, refresh, nullptr};
    return fork_execv_log(program, argv, 0);
}

// Failure is only logged. Callers return their own result whether or not the refresh worked.
void refreshOrComplain() {
    if (refreshHandlerTree() != 0)
        zavik_log(ZAVIK_LOG_ERR, "Cannot sync tmps storage to fs");
}

// Creates dir and its missing parents for root, mode 0755 whatever the umask: the runner reads
// the queues without being root.
bool makeQueueDirectory(const std::string& dir) {
    // Walks the path one prefix at a time. The search starts at index 1, so the leading slash does
    // not yield an empty prefix. For "/opt/vop/handlers/in/sender/x" it tries "/opt", then
    // "/opt/vop", and so on. A prefix that already exists (EEXIST) is left exactly as it is. Only
    // directories made here are chowned to 0:0 and chmodded to 0755, which undoes the umask.
    std::string::size_type slash = 0;
    for (;;) {
        slash = dir.find('/', slash + 1);
        const std::string prefix = dir.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) == 0) {
            if (lchown(prefix.c_str(), 0, 0) != 0 || chmod(prefix.c_str(), 0755) != 0)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

// mail_handler_add; *created receives the new handler's name once its record is complete.
int addHandler(const char* tmpl, const char* type, const char* typeValue, const char* executable,
               const char* context, const char* hook, const char* priority, int action,
               std::string* created) {
    // stat follows links, so the program, or the final target of its link, must exist now. A null
    // executable becomes "" and fails here.
    struct stat st {};
    if (stat(orEmpty(executable), &st) != 0) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to stat executable '%s': %s", orEmpty(executable),
                  std::strerror(errno));
        return -1;
    }
    const char* tableType = knownType(type);
    if (tableType == nullptr) {
        zavik_log(ZAVIK_LOG_ERR, "Handler type is invalid: %s", orNull(type));
        return -1;
    }
    // Only global handlers may omit the type value. Every other type needs a non-empty one.
    const bool global = isGlobal(tableType);
    if (!global && isEmpty(typeValue)) {
        zavik_log(ZAVIK_LOG_ERR, "HandlerTypeName parameter is not defined");
        return -1;
    }
    // Lower case changes none of the characters the check looks at, so the value is checked as
    // given and converted where it is written.
    if (!usableComponent("handler template", orEmpty(tmpl)) ||
        !usableComponent("handler priority", orEmpty(priority)) ||
        !usableComponent("handler hook", orEmpty(hook)) ||
        (!global && !usableComponent("handler type value", typeValue)))
        return -1;

    // Priority "10" and template "spam" give ".../info/10-spam-XXXXXX". mkdtemp replaces the six X
    // characters in place, so the length is checked beforehand, and &dir[0] is the writable buffer
    // it needs.
    std::string dir = recordPath(std::string(priority) + "-" + tmpl + "-XXXXXX");
    if (tooLong(dir)) {
        zavik_log(ZAVIK_LOG_ERR,
                  "Name template '%s' or priority '%s' are too long to form a valid handler name",
                  tmpl, priority);
        return -1;
    }
    if (mkdtemp(&dir[0]) == nullptr) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to create directory %s: %s", dir.c_str(),
                  std::strerror(errno));
        return -1;
    }
    // mkdtemp creates the directory with mode 0700. 0755 lets the runner, which is not root, read
    // the record.
    if (chmod(dir.c_str(), 0755) != 0) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to change permissions for directory '%s': %s", dir.c_str(),
                  std::strerror(errno));
        return -1;
    }
    // The handler's name is the record path without the info directory and its slash, for example
    // "10-spam-a1B2c3".
    const std::string name = dir.substr(std::strlen(infoDir) + 1);

    // The chain stops at the first failing write. string_to_file writes nothing for an empty
    // value, so a null context leaves no context file. On any failure below, the directory and
    // whatever was written stay on disk.
    bool stored = string_to_file(dir.c_str(), "hook", hook) == 0 &&
                  string_to_file(dir.c_str(), "context", context) == 0 &&
                  string_to_file(dir.c_str(), "handler-type", tableType) == 0;
    if (stored && !global) {
        CString lower(strtolower_dynamic(typeValue));
        if (!lower) {
            zavik_log(ZAVIK_LOG_ERR, "Unable to convert HandlerTypeName to lowercase");
            return -1;
        }
        stored = string_to_file(dir.c_str(), tableType, lower.get()) == 0;
    }
    if (!stored) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to store handler parameters into directory '%s'",
                  dir.c_str());
        return -1;
    }

    // A global record marks itself with an empty file named "global" in place of a type value
    // file.
    if (global) {
        const std::string flag = dir + "/" + globalType;
        if (tooLong(flag)) {
            zavik_log(ZAVIK_LOG_ERR,
                      "global handler flag name is too long to be stored in the filesystem");
            return -1;
        }
        if (create_empty_file(flag.c_str()) != 0) {
            zavik_log(ZAVIK_LOG_ERR, "Unable to create file '%s'", flag.c_str());
            return -1;
        }
    }

    const std::string link = dir + "/executable";
    if (tooLong(link)) {
        zavik_log(ZAVIK_LOG_ERR, "executable link name is too long to be stored in the filesystem");
        return -1;
    }
    // A link that already exists is kept as it stands rather than treated as an error.
    if (symlink(executable, link.c_str()) != 0 && errno != EEXIST) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to symlink '%s' to '%s'", executable, link.c_str());
        return -1;
    }

    // The record is complete at this point, so *created is set even when the queue action fails.
    // mail_handler_update relies on this to remove the new record again.
    const int result = control_handler_queue(name.c_str(), nullptr, action);
    if (created != nullptr)
        *created = name;
    return result;
}

// Registers a copy of handler for the type value newValue unless the store holds a handler of
// its template, type and hook for that value already; *target is the copy or the one found.
// 0 done, -1 failed before anything was created, -2 the registration itself failed.
int copyHandler(const std::string& handler, const char* type, const std::string& hook,
                const char* newValue, std::string& target) {
    // A handler of the same template, type and hook that already has newValue counts as the copy,
    // and nothing new is created. get_handler_name compares the value ignoring case.
    CString tmpl(get_template_from_name(handler.c_str()));
    if (!tmpl)
        return -1;
    CString found(get_handler_name(tmpl.get(), type, newValue, hook.c_str()));
    if (found) {
        target = found.get();
        return 0;
    }
    // The priority is everything before the first dash: "10-spam-a1B2c3" gives "10". A name that
    // starts with a dash gives an empty priority, which is refused below.
    const std::string priority = handler.substr(0, handler.find('-'));
    const std::string link = recordPath(handler) + "/executable";
    if (tooLong(link)) {
        zavik_log(ZAVIK_LOG_ERR, "HandlerName '%s' is too long to form a valid hook filename",
                  handler.c_str());
        return -1;
    }
    // realpath resolves the executable link to its final absolute target. The copy then links to
    // the program itself, not to the source record's link. The returned buffer comes from malloc
    // and is released by CString.
    CString executable(realpath(link.c_str(), nullptr));
    if (!executable) {
        if (errno == ENOMEM)
            zavik_log(ZAVIK_LOG_ERR, "Insufficient memory");
        else
            zavik_log(ZAVIK_LOG_ERR, "Unable to get executable file name for handler\n");
        return -1;
    }
    std::string context;
    if (priority.empty() || !handlerParameter(handler, "context", context))
        return -1;
    // A copy is always registered enabled, whatever the source's state. Its name is new because
    // addHandler calls mkdtemp.
    if (addHandler(tmpl.get(), type, newValue, executable.get(), context.c_str(), hook.c_str(),
                   priority.c_str(), HANDLER_ACTION_ENABLE, &target) != 0)
        return -2;
    return 0;
}

// The end of a mass operation over the records: 0, or -1 after saying how many records failed.
int massResult(int errors) {
    // The count includes records whose check or action failed. Records that were skipped because
    // they did not match are not counted.
    if (errors == 0)
        return 0;
    zavik_log(ZAVIK_LOG_ERR, "Some errors was occured in mass hook operation. errors: %i", errors);
    return -1;
}

} // namespace

extern "C" {

// The copy comes from strdup, so the caller releases it with free. It is null both when the
// parameter is missing and when memory runs out.
char* get_handler_parameter(const char* name, const char* param) {
    std::string value;
    if (!handlerParameter(orEmpty(name), orEmpty(param), value))
        return nullptr;
    char* copy = strdup(value.c_str());
    if (copy == nullptr)
        zavik_log(ZAVIK_LOG_ERR, "Unable to allocate sufficient memory: %s", std::strerror(errno));
    return copy;
}

// "10-spam-filter-a1B2c3" has its first dash at index 2 and its last at 14. Its template is
// therefore substr(3, 11), "spam-filter", so a template may itself hold dashes.
char* get_template_from_name(const char* name) {
    const std::string handler = orEmpty(name);
    const std::string::size_type first = handler.find('-');
    if (first == std::string::npos) {
        zavik_log(ZAVIK_LOG_ERR, "Invalid handler name '%s': missing priority section",
                  handler.c_str());
        return nullptr;
    }
    const std::string::size_type last = handler.rfind('-');
    if (last == first) {
        zavik_log(ZAVIK_LOG_ERR, "Invalid handler name '%s': missing random part", handler.c_str());
        return nullptr;
    }
    // "10--a1B2c3" has adjacent first and last dashes and therefore an empty template.
    if (last == first + 1) {
        zavik_log(ZAVIK_LOG_ERR, "Invalid handler name '%s': empty template part", handler.c_str());
        return nullptr;
    }
    char* copy = strdup(handler.substr(first + 1, last - first - 1).c_str());
    if (copy == nullptr)
        zavik_log(ZAVIK_LOG_ERR, "Insufficient memory");
    return copy;
}

// A name matches when it merely contains tmpl anywhere. Hook, type and value then narrow the
// match, and the first record in directory order that passes all of them wins.
char* get_handler_name(const char* tmpl, const char* type, const char* type_value,
                       const char* hook) {
    if (isEmpty(tmpl) || isEmpty(hook)) {
        zavik_log(ZAVIK_LOG_ERR, "Some parameter(s) were not defined");
        return nullptr;
    }
    const char* tableType = knownType(type);
    if (tableType == nullptr) {
        zavik_log(ZAVIK_LOG_ERR, "Invalid handler type '%s'", orNull(type));
        return nullptr;
    }
    const bool global = isGlobal(tableType);
    if (!global && isEmpty(type_value)) {
        zavik_log(ZAVIK_LOG_ERR, "Some parameter was not defined");
        return nullptr;
    }
    std::vector<std::string> names;
    if (!recordNames(names))
        return nullptr;

    for (const std::string& name : names) {
        if (name.find(tmpl) == std::string::npos)
            continue;
        std::string value;
        // A record whose fields cannot be read ends the whole search with null rather than being
        // skipped.
        if (!readRecordField(name, "hook", value))
            return nullptr;
        if (value != hook)
            continue;
        if (!readRecordField(name, "handler-type", value))
            return nullptr;
        if (value != type)
            continue;
        if (!global) {
            if (!readRecordField(name, type, value))
                return nullptr;
            if (strcasecmp(value.c_str(), type_value) != 0)
                continue;
        }
        char* copy = strdup(name.c_str());
        if (copy == nullptr)
            zavik_log(ZAVIK_LOG_ERR, "Insufficient memory");
        return copy;
    }
    return nullptr;
}

// Same as addHandler, without reporting the new name.
int mail_handler_add(const char* tmpl, const char* type, const char* type_value,
                     const char* executable, const char* context, const char* hook,
                     const char* priority, int action) {
    return addHandler(tmpl, type, type_value, executable, context, hook, priority, action, nullptr);
}

// An empty value is a successful no-op, so optional parameters such as context can be passed
// through without a test.
int string_to_file(const char* dir, const char* param, const char* value) {
    if (isEmpty(value))
        return 0;
    const std::string path = std::string(orEmpty(dir)) + "/" + orEmpty(param);
    if (create_empty_file(path.c_str()) != 0) {
        messlog2(0, 1, "Unable to create file '%s'", path.c_str());
        return -1;
    }
    if (file_str(path.c_str(), value, FILE_STR_ADD, FILE_STR_APPEND) != 0) {
        messlog2(0, 1, "Unable to add string '%s' to '%s'", value, path.c_str());
        return -1;
    }
    if (chmod(path.c_str(), 0644) != 0) {
        messlog2(0, 1, "Unable to change permissions for file '%s'", path.c_str());
        return -1;
    }
    return 0;
}

// Everything about the queue comes from the record itself: its type, its hook and, unless global,
// its type value. These are read from the record's files before any path is built.
int control_handler_queue(const char* name, const char* new_value, int action) {
    const std::string handler = orEmpty(name);
    std::string typeText;
    if (!handlerParameter(handler, "handler-type", typeText)) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to fetch 'handler-type' parameter value for handler '%s'",
                  handler.c_str());
        return -1;
    }
    // Normalises whatever spelling the record holds to the table's spelling, which names both the
    // value file and the queue directory.
    const char* type = knownType(typeText.c_str());
    if (type == nullptr) {
        zavik_log(ZAVIK_LOG_ERR, "Invalid handler type '%s' for handler '%s'", typeText.c_str(),
                  handler.c_str());
        return -1;
    }
    std::string hook;
    if (!handlerParameter(handler, "hook", hook)) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to fetch 'hook' parameter value for handler '%s'",
                  handler.c_str());
        return -1;
    }
    const bool global = isGlobal(type);
    std::string typeValue;
    if (!global && !handlerParameter(handler, type, typeValue)) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to fetch '%s' parameter value for handler '%s'", type,
                  handler.c_str());
        return -1;
    }
    // A record is only as trustworthy as whoever last wrote it.
    if (!usableComponent("handler hook", hook) ||
        (!global && !usableComponent("handler type value", typeValue)))
        return -1;

    std::string queueDir = std::string(HANDLERS_ROOT_D) + "/" + hook + "/" + type;
    if (!global)
        queueDir += "/" + typeValue;
    if (tooLong(queueDir)) {
        zavik_log(ZAVIK_LOG_ERR,
                  "handler parameters values are too long to form a valid filesystem object "
                  "name");
        return -1;
    }
    const std::string entry = queueDir + "/" + handler;
    if (tooLong(entry)) {
        zavik_log(ZAVIK_LOG_ERR, "handler name is too long to form a valid filesystem object name");
        return -1;
    }

    int result = 0;
    switch (action) {
    case HANDLER_ACTION_REMOVE:
        // mail_handler_remove calls back into this function to disable the handler. The refresh
        // and the rmdir below then run once more for this outer call.
        result = mail_handler_remove(handler.c_str());
        break;
    case HANDLER_ACTION_ENABLE:
        // A directory that cannot be made is only logged. The result comes from creating the
        // entry, which then fails for lack of the directory.
        if (!makeQueueDirectory(queueDir))
            zavik_log(ZAVIK_LOG_ERR, "Unable to create directory '%s'", queueDir.c_str());
        result = create_empty_file(entry.c_str());
        break;
    case HANDLER_ACTION_DISABLE:
        if (unlink(entry.c_str()) != 0 && errno != ENOENT) {
            zavik_log(ZAVIK_LOG_ERR, "Unable to remove hook '%s' from directory '%s': %s",
                      hook.c_str(), queueDir.c_str(), std::strerror(errno));
            result = -1;
        }
        break;
    case HANDLER_ACTION_CHECK:
        // Returns at once, so a check neither runs the refresh nor touches the queue directory.
        return exists(entry) ? 1 : 0;
    case HANDLER_ACTION_COPY:
    case HANDLER_ACTION_MOVE: {
        std::string target;
        result = copyHandler(handler, type, hook, new_value, target);
        // A failed registration returns straight away, skipping the refresh and the rmdir. A -1
        // from before anything was created falls through to them, with -1 as the result.
        if (result == -2)
            return -1;
        // A handler that already carries the new value (the same value in another case) is
        // found as its own copy: there is nothing to move, and removing it would lose it.
        if (result == 0 && action == HANDLER_ACTION_MOVE && target != handler)
            result = mail_handler_remove(handler.c_str());
        break;
    }
    default:
        zavik_log(ZAVIK_LOG_ERR, "UKNOWN ACTION %d requested for handler %s", action,
                  handler.c_str());
        result = -1;
        break;
    }

    // Runs after every action that reaches here, successful or not, so the runner's mirror follows
    // whatever did change.
    refreshOrComplain();
    if (exists(queueDir)) {
        // rmdir fails on any queue that still holds entries. errno is restored so that the caller
        // sees the error of the action, not that of rmdir. Only the deepest directory is tried;
        // its parents stay.
        const int saved = errno;
        (void)rmdir(queueDir.c_str()); // only an emptied queue goes
        errno = saved;
    }
    return result;
}

int mail_handler_remove(const char* name) {
    // The queue entry goes first. When it cannot be removed, the record is kept so that the
    // enabled handler still has its parameters.
    if (control_handler_queue(name, nullptr, HANDLER_ACTION_DISABLE) != 0)
        return -1;
    const std::string record = recordPath(orEmpty(name));
    if (tooLong(record)) {
        zavik_log(ZAVIK_LOG_ERR, "handler name is too long to form a valid filesystem object name");
        return -1;
    }
    rm_tree(record.c_str(), 1);
    refreshOrComplain();
    return 0;
}

// Re-registration under a new name, in steps: find the old handler; take each empty argument from
// it; note whether it is enabled; add the new record in the same state; remove the old one.
int mail_handler_update(const char* tmpl, const char* type, const char* type_value,
                        const char* executable, const char* context, const char* hook,
                        const char* priority) {
    CString found(get_handler_name(tmpl, type, type_value, hook));
    if (!found) {
        zavik_log(ZAVIK_LOG_ERR, "Handler %s for %s does not exist in queue %s", orNull(tmpl),
                  orNull(type_value), orNull(hook));
        return -1;
    }
    const std::string name = found.get();

    std::string program;
    if (!isEmpty(executable)) {
        struct stat st {};
        if (stat(executable, &st) != 0) {
            zavik_log(ZAVIK_LOG_ERR, "Unable to stat executable '%s': %s", executable,
                      std::strerror(errno));
            return -1;
        }
        program = executable;
    } else {
        const std::string link = recordPath(name) + "/executable";
        if (tooLong(link)) {
            zavik_log(ZAVIK_LOG_ERR,
                      "handler name '%s' is too long to form a valid filesystem object name",
                      name.c_str());
            return -1;
        }
        // A link target of pathLimit bytes or more counts as unreadable. program then stays empty,
        // the stat of "" in addHandler fails, and the update ends with -1 after this warning.
        std::vector<char> target(pathLimit);
        const ssize_t length = readlink(link.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size())
            zavik_log(ZAVIK_LOG_WARNING, "Unable to fetch executable link target: %s",
                      link.c_str());
        else
            program.assign(target.data(), static_cast<std::size_t>(length));
    }

    std::string ctx;
    if (!isEmpty(context))
        ctx = context;
    else if (!handlerParameter(name, "context", ctx))
        return -1;

    std::string prio;
    if (!isEmpty(priority)) {
        prio = priority;
    } else {
        // The old priority is taken from the old name, as copyHandler does.
        const std::string::size_type dash = name.find('-');
        if (dash == std::string::npos) {
            zavik_log(ZAVIK_LOG_ERR, "Invalid handler name '%s': missing priority section",
                      name.c_str());
            return -1;
        }
        prio = name.substr(0, dash);
    }

    // 1 for enabled, 0 for not. -1 also covers a record whose type, hook or value cannot be read.
    const int enabled = control_handler_queue(name.c_str(), nullptr, HANDLER_ACTION_CHECK);
    if (enabled < 0)
        return -1;
    // The new record first: when it cannot be made, the old handler is still there.
    std::string created;
    if (addHandler(tmpl, type, type_value, program.c_str(), ctx.c_str(), hook, prio.c_str(),
                   enabled != 0 ? HANDLER_ACTION_ENABLE : HANDLER_ACTION_DISABLE, &created) != 0)
        return -1;
    // When the old handler cannot be removed, the new one is removed again. The old handler may
    // already be out of its queue by then, since mail_handler_remove disables it before deleting.
    if (mail_handler_remove(name.c_str()) != 0) {
        (void)mail_handler_remove(created.c_str());
        return -1;
    }
    return 0;
}

// Here the template must equal the one parsed from the name exactly; "all" selects every record. A
// name with no parsable template counts as an error and is skipped.
int mass_control_handler_queue(const char* tmpl, int action) {
    std::vector<std::string> names;
    if (!recordNames(names))
        return -1;
    const std::string wanted = orEmpty(tmpl);
    int errors = 0;
    for (const std::string& name : names) {
        if (wanted != "all") {
            CString own(get_template_from_name(name.c_str()));
            if (!own) {
                ++errors;
                continue;
            }
            if (wanted != own.get())
                continue;
        }
        const int result = control_handler_queue(name.c_str(), nullptr, action);
        // A check returns 1 or 0 as its answer, so only a negative result counts as an error. For
        // every other action, any non-zero result counts.
        if (action == HANDLER_ACTION_CHECK ? result < 0 : result != 0)
            ++errors;
    }
    return massResult(errors);
}

int mass_control_handler_by_mailname(const char* mailname, const char* new_value, int action) {
    std::vector<std::string> names;
    if (!recordNames(names))
        return -1;
    // An empty name would otherwise match every global handler, whose value is empty.
    const std::string wanted = orEmpty(mailname);
    // A mailname without "@" is taken as a domain. It then also selects handlers of addresses in
    // that domain.
    const bool isDomain = wanted.find('@') == std::string::npos;
    int errors = 0;
    for (const std::string& name : names) {
        std::string type;
        if (!handlerParameter(name, "handler-type", type)) {
            zavik_log(ZAVIK_LOG_ERR, "Unable to get type of handler: %s\n", name.c_str());
            ++errors;
            continue;
        }
        std::string value;
        if (!handlerParameter(name, type, value)) {
            zavik_log(ZAVIK_LOG_ERR, "Unable to get mailname from handler: %s\n", name.c_str());
            ++errors;
            continue;
        }
        // An empty name selects nothing. The records are still read, so unreadable ones are
        // counted as errors.
        if (wanted.empty())
            continue;
        int result = 0;
        if (value == wanted) {
            result = control_handler_queue(name.c_str(), new_value, action);
        } else {
            const std::string::size_type at = value.find('@');
            if (!isDomain || at == std::string::npos ||
                value.compare(at + 1, std::string::npos, wanted) != 0)
                continue;
            const std::string moved =
                new_value != nullptr ? value.substr(0, at) + "@" + new_value : std::string();
            result = control_handler_queue(name.c_str(),
                                           new_value != nullptr ? moved.c_str() : nullptr, action);
        }
        if (action == HANDLER_ACTION_CHECK ? result < 0 : result != 0) {
            zavik_log(ZAVIK_LOG_ERR, "Unable to exec action for handler: %s\n", name.c_str());
            ++errors;
        }
    }
    return massResult(errors);
}

} // extern "C"
