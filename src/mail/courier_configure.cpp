// The Courier parameter file editor.
//
// The start-up scripts source these files as root, so every line written must stay the one
// variable assignment it is meant to be: an entry whose name or value would break the line (a
// line feed, a name holding "=") is refused before anything is written, and a variable is
// recognised only as its name followed directly by "=" (RELAYCLIENTX=1 is not RELAYCLIENT). The
// old file is read whole into its replacement, a mkstemp sibling that is made durable and then
// renamed over it, so a failure at any step leaves the old file as it was and no temporary file.
#include "mail/courier_configure.h"

#include "common/SiblingTempFile.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/read_configuration.h"
#include "process/rst_serv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const char* const kCourierFiles[] = {"imapd", "imapd-ssl", "pop3d", "pop3d-ssl"};
// A path of this many characters or more is refused.
constexpr std::size_t kPathLimit = 4096;
constexpr mode_t kFileMode = 0600;

std::string assignment(const courier_param& entry) {
    return std::string(entry.name) + "=" + (entry.value != nullptr ? entry.value : "") + "\n";
}

bool isShellNameByte(char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (!first && c >= '0' && c <= '9');
}

// Why entry could not stand as one assignment line of its own, or null when it can.
const char* entryFault(const courier_param& entry) {
    if (*entry.name == '\0') {
        return "the name is empty";
    }
    if (std::strpbrk(entry.name, "=\n\r") != nullptr) {
        return "the name holds \"=\" or a line break";
    }
    // Anything else would make the line a command for the shell that sources the file.
    for (const char* p = entry.name; *p != '\0'; ++p) {
        if (!isShellNameByte(*p, p == entry.name)) {
            return "the name is not a shell variable name";
        }
    }
    if (entry.value != nullptr && std::strpbrk(entry.value, "\n\r") != nullptr) {
        return "the value holds a line break";
    }
    const std::size_t valueLength = entry.value != nullptr ? std::strlen(entry.value) : 0;
    if (valueLength > 0 && entry.value[valueLength - 1] == '\\') {
        return "the value ends in a backslash, which would join the next line to it";
    }
    return nullptr;
}

// Whether the shell reads the line after this one (length bytes, with its line feed when it has
// one) as more of it: the line ends in an odd number of backslashes. A line that begins a
// command with "#" is a comment, which never goes on.
bool goesOn(const char* line, std::size_t length, bool beginsCommand) {
    if (length > 0 && line[length - 1] == '\n') {
        --length;
    }
    if (beginsCommand) {
        std::size_t visible = 0;
        while (visible < length && (line[visible] == ' ' || line[visible] == '\t')) {
            ++visible;
        }
        if (visible < length && line[visible] == '#') {
            return false;
        }
    }
    std::size_t backslashes = 0;
    while (backslashes < length && line[length - 1 - backslashes] == '\\') {
        ++backslashes;
    }
    return backslashes % 2 == 1;
}

// Whether the line (length bytes) assigns the variable name.
bool assigns(const char* line, std::size_t length, const char* name) {
    const std::size_t nameLength = std::strlen(name);
    return length > nameLength && std::memcmp(line, name, nameLength) == 0 &&
           line[nameLength] == '=';
}

// The configured root without its final "/", which the directory below it brings along: "/"
// gives "" and so "/etc/courier-imap/imapd".
std::string filesRoot() {
    const char* configured = vopConfGetDefaultByIndex(COURIER_IMAP_ROOT_D);
    std::string root = configured != nullptr ? configured : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

void writeFailed(const char* path, int err) {
    errno = err;
    messlog2(0, 1, "Unable to write temporary file content for %s: %s\n", path,
             err != 0 ? std::strerror(err) : "");
}

// The new content of the file read from in, or false with errno (0 when nothing tells why)
// when in cannot be read to its end.
bool editedContent(std::FILE* in, const courier_param* list, std::size_t count, bool tail,
                   std::string& out) {
    std::vector<bool> seen(count, false);
    zavik::LineBuffer line;
    // Whether the line read goes on in the next one, and whether it belongs to an entry's
    // variable: the lines that continue an assignment go with it.
    bool goingOn = false;
    bool listed = false;
    errno = 0;
    for (;;) {
        const ssize_t read = line.read(in);
        if (read < 0) {
            break;
        }
        const char* text = line.data();
        const auto length = static_cast<std::size_t>(read);
        const bool continuation = goingOn;
        goingOn = goesOn(text, length, !continuation);
        if (continuation) {
            if (!listed) {
                out.append(text, length);
                if (text[length - 1] != '\n') {
                    out += '\n';
                }
            }
            continue;
        }
        std::size_t i = 0;
        while (i < count && !assigns(text, length, list[i].name)) {
            ++i;
        }
        listed = i != count;
        if (i == count) {
            if (tail) {
                errno = 0;
                messlog2(0, 1, "Too many variables specified, tail is ignored\n");
            }
            out.append(text, length);
            if (text[length - 1] != '\n') {
                out += '\n';
            }
            continue;
        }
        if (list[i].flag == COURIER_PARAM_SET && !seen[i]) {
            out += assignment(list[i]);
        }
        seen[i] = true;
    }
    if (std::ferror(in) != 0) {
        return false;
    }
    // A kept last line that goes on would take the first assignment appended into it.
    bool separate = goingOn && !listed;
    for (std::size_t i = 0; i < count; ++i) {
        if (list[i].flag == COURIER_PARAM_SET && !seen[i] && separate) {
            out += '\n';
            separate = false;
        }
        if (list[i].flag == COURIER_PARAM_SET && !seen[i]) {
            out += assignment(list[i]);
        }
    }
    return true;
}

int editFile(const char* path, const courier_param* list) {
    std::size_t count = 0;
    while (count < COURIER_PARAMS_MAX && list[count].name != nullptr) {
        ++count;
    }
    const bool tail = list[count].name != nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (const char* fault = entryFault(list[i])) {
            errno = 0;
            messlog2(0, 1, "Invalid Courier variable '%s': %s", list[i].name, fault);
            return -1;
        }
    }

    zavik::FilePtr in(std::fopen(path, "re"));
    if (!in) {
        messlog2(0, 1, "Unable to open %s: %s\n", path, std::strerror(errno));
        return 0;
    }
    zavik::SiblingTempFile fresh(path);
    if (!fresh.valid()) {
        messlog2(0, 1, "Unable to create temporary file for %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    std::string content;
    if (!editedContent(in.get(), list, count, tail, content)) {
        writeFailed(path, errno);
        return -1;
    }
    if (fchmod(fresh.fd(), kFileMode) < 0 ||
        !zavik::writeAll(fresh.fd(), content.data(), content.size()) || fresh.close() < 0) {
        writeFailed(path, errno);
        return -1; // the sibling goes with fresh
    }
    in.reset();
    if (fresh.commit() < 0) {
        messlog2(0, 1, "Unable to move changed file to its location %s: %s\n", path,
                 std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int courier_edit_file(const char* path, const courier_param* list) {
    static const courier_param empty = {nullptr, COURIER_PARAM_SET, nullptr};
    try {
        return editFile(path, list != nullptr ? list : &empty);
    } catch (const std::bad_alloc&) {
        writeFailed(path, ENOMEM);
        return -1;
    }
}

int set_courier_params_list(const courier_param* list) {
    const std::string root = filesRoot();
    for (const char* name : kCourierFiles) {
        const std::string path = root + COURIER_IMAP_CONF_D + name;
        if (path.size() >= kPathLimit) {
            errno = 0;
            messlog2(0, 1, "File path too long %s\n", path.c_str());
            return -1;
        }
        if (courier_edit_file(path.c_str(), list) != 0) {
            return -1;
        }
    }
    return restart_daemon(COURIER_IMAP_SERVICE, "restart");
}

int set_courier_params(int relayclient, int popauth, short poplockTime, int shortnames) {
    const std::string lockTime = std::to_string(poplockTime);
    courier_param list[] = {
        {"RELAYCLIENT", relayclient != 0 ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, ""},
        {"POPAUTH", popauth != 0 ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, "1"},
        {"SHORTNAMES", shortnames != 0 ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, "1"},
        {"POPLOCK_TIME", poplockTime > 0 ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE,
         lockTime.c_str()},
        {nullptr, COURIER_PARAM_SET, nullptr},
    };
    if (poplockTime < 0) {
        list[3].name = nullptr; // the lock time stays as it is
    }
    return set_courier_params_list(list);
}

int set_courier_shortnames_params(int enable) {
    const courier_param list[] = {
        {"SHORTNAMES", enable != 0 ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, "1"},
        {nullptr, COURIER_PARAM_SET, nullptr},
    };
    return set_courier_params_list(list);
}
}
