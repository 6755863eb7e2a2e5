// Runtime configuration of the installation: the file "/etc/vop/vop.conf" of NAME VALUE lines,
// read once per process, with a compiled-in default for every known variable, and the generic
// reader of that file format.
//
// The accessors never fail the process: a missing or unreadable file leaves every variable at its
// default, and the next call tries the file again. The reader reports through the zavik_log hook at
// ZAVIK_LOG_TRACE (silent by default), skips malformed lines, and returns -1 with errno set only
// when the file cannot be opened or read or memory runs out.
#ifndef MAILVANE_COMMON_READ_CONFIGURATION_H
#define MAILVANE_COMMON_READ_CONFIGURATION_H

#include <memory>
#include <string>
#include <vector>

// Rows of the variable table. Rows 0 and VOP_CONF_MAX are sentinels.
enum VopConfIndex : int {
    VOP_CONF_MIN = 0,
    ZAVIK_MAILNAMES_D = 1,
    COURIER_IMAP_ROOT_D = 2,
    HTTPD_SERVICE = 23,
    PRODUCT_ROOT_D = 28,
    VOP_CONF_MAX = 29,
};
constexpr int VOP_CONF_COUNT = VOP_CONF_MAX + 1;

constexpr const char* VOP_CONF_PATH = "/etc/vop/vop.conf";

// One variable of a parsed file. The pair lives on the heap of its own so that a value pointer
// handed out by conf_get_r stays valid while the pair array grows or is sorted.
struct conf_pair_r {
    std::string name;
    std::string value;
};

// A parsed configuration file. Create it with conf_new_r, release it with conf_free_r (or hold
// it in a ConfPtr).
struct conf_r {
    std::vector<std::unique_ptr<conf_pair_r>> pairs; // count is size(), room is capacity()
    int sorted = 1;                                  // 1 when pairs are in strcmp order of name
};

extern "C" {

// The two columns of the variable table, indexed by VopConfIndex.
extern const char* const theVopConfNames[VOP_CONF_COUNT];
extern const char* const theVopConfDefauls[VOP_CONF_COUNT];
// Values found in the file, per row; null until looked up and found. Defaults never land here.
extern const char* theVopConfArray[VOP_CONF_COUNT];
// The parsed file; null until it has been read successfully.
extern conf_r* theVopConfHash;

// Value from the file, else the compiled-in default; null only for an index outside the table.
const char* vopConfGetDefaultByIndex(int index);
// The same by name; an unknown name prints a message (the process goes on) and gives null.
const char* vopConfGetDefault(const char* name);
// Value from the file only, or null.
const char* vopConfGet(const char* name);
const char* vopConfGetByIndex(int index);

// An empty parsed configuration, or null when memory runs out.
conf_r* conf_new_r(void);
// Parses path into c, adding to what c already holds. 0 on success, -1 with errno set.
int conf_read_file_r(const char* path, conf_r* c);
// Makes room for one more pair. 0, or -1 with errno ENOMEM.
int conf_init_r(conf_r* c);
// Inserts name or replaces its value. 0, or -1 with errno ENOMEM.
int conf_set_r(const char* name, const char* value, conf_r* c);
// The value of name, or null. The pointer stays valid until name is set again or c is freed.
const char* conf_get_r(const char* name, const conf_r* c);
// Sorts the pairs so that conf_get_r can search them by halves.
void conf_finalize_r(conf_r* c);
// Frees all pairs and the structure; null is allowed.
void conf_free_r(conf_r* c);
}

struct ConfFree {
    void operator()(conf_r* c) const { conf_free_r(c); }
};
using ConfPtr = std::unique_ptr<conf_r, ConfFree>;

#endif
