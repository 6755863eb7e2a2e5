// The mail handler store: the tree under /opt/vop/handlers that the handler runner reads. A
// handler is a record directory under info/ (named priority-template-random, holding one file
// per parameter and the link to its program) and, while it is enabled, an empty entry file in
// the queue directory of its hook, type and type value. Mail names and domains carry their
// handlers along through the copy and move actions when they are renamed or removed.
//
// Every function reports through the log hook (error level; string_to_file through messlog2) and
// returns 0 for success and -1 for failure; none throws or ends the process on its own account.
// Partial results stay on disk, and the mass functions go on past a failing handler and report
// the count at the end. Strings returned are allocated with malloc and freed by the caller.
//
// The template, hook, type value and priority become path components, and so do names and
// parameter names read back from records: each is refused (common/path_component.h) before a
// path is composed from it, so no value leads outside the tree.
#ifndef MAILVANE_MAIL_HANDLERS_H
#define MAILVANE_MAIL_HANDLERS_H

// The tree the runner reads, the directory of the records, and the program that mirrors the
// tree for the runner after every change (run with "refresh" when it is an executable file).
#define HANDLERS_ROOT_D "/opt/vop/handlers"
#define HANDLERS_INFO_D HANDLERS_ROOT_D "/info"
#define HANDLERS_REFRESH_PROGRAM "/usr/lib/zavik-9.0/handlers-tmpfs"

// Queue actions of control_handler_queue and the mass functions.
constexpr int HANDLER_ACTION_REMOVE = 1;
constexpr int HANDLER_ACTION_ENABLE = 2;
constexpr int HANDLER_ACTION_DISABLE = 3;
constexpr int HANDLER_ACTION_CHECK = 4; // 1 when enabled, 0 when not
constexpr int HANDLER_ACTION_COPY = 5;  // to the type value new_value, enabled
constexpr int HANDLER_ACTION_MOVE = 6;  // copy, then remove the source

extern "C" {

// The first line of the record's parameter file param, trimmed; null when it is missing or
// cannot be read.
char* get_handler_parameter(const char* name, const char* param);

// The template part of a handler name (between its first and its last "-"), or null.
char* get_template_from_name(const char* name);

// The name of the first registered handler whose name holds tmpl and whose hook, type and
// (ignoring case) type value match; null when there is none. type_value is null for "global".
char* get_handler_name(const char* tmpl, const char* type, const char* type_value,
                       const char* hook);

// Registers a new handler (type value stored in lower case) and applies action to it.
int mail_handler_add(const char* tmpl, const char* type, const char* type_value,
                     const char* executable, const char* context, const char* hook,
                     const char* priority, int action);

// Re-registers the existing handler with new values, each empty or null one taken from the old
// record; the handler keeps its enabled state and gets a new name. The old handler is removed
// only once the new one stands, so a failure leaves it as it was.
int mail_handler_update(const char* tmpl, const char* type, const char* type_value,
                        const char* executable, const char* context, const char* hook,
                        const char* priority);

// Takes the handler out of its queue and deletes its record.
int mail_handler_remove(const char* name);

// One queue action (HANDLER_ACTION_*) on the handler name; new_value is the type value of the
// copy for the copy and move actions and ignored otherwise.
int control_handler_queue(const char* name, const char* new_value, int action);

// The action on every handler whose template is tmpl, or on every handler for "all".
int mass_control_handler_queue(const char* tmpl, int action);

// The action on every handler whose type value is mailname (an address or a domain) and, for a
// domain, on every handler of an address in it; new_value is the new address or domain.
int mass_control_handler_by_mailname(const char* mailname, const char* new_value, int action);

// Writes value and a line feed to the file param in dir, mode 0644; an empty or null value
// writes nothing.
int string_to_file(const char* dir, const char* param, const char* value);
}

#endif
