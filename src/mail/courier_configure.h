// The parameter files of the Courier IMAP/POP3 servers: "imapd", "imapd-ssl", "pop3d" and
// "pop3d-ssl" in <COURIER_IMAP_ROOT_D>/etc/courier-imap/, shell-style lines that the servers'
// start-up scripts source. This system sets or removes four variables in them: RELAYCLIENT
// (relaying for authenticated POP3/IMAP users), POPAUTH (POP-before-SMTP), SHORTNAMES (short
// account names) and POPLOCK_TIME (the POP lock time in seconds), then restarts the service.
//
// Each function returns 0 on success and -1 on failure after a message (messlog2). A file is
// rewritten as a mkstemp sibling renamed over it, so a failure leaves it whole and unchanged;
// the rewritten file is the process's (root's) with mode 0600. Editing stops at the first file
// that cannot be rewritten (those before it stay rewritten) and the service is then not
// restarted; a file that cannot be read is skipped with a message, never created.
#ifndef MAILVANE_MAIL_COURIER_CONFIGURE_H
#define MAILVANE_MAIL_COURIER_CONFIGURE_H

#define COURIER_IMAP_CONF_D "/etc/courier-imap/"
#define COURIER_IMAP_SERVICE "courier-imap"

// What an entry of the edit list does with its variable.
#define COURIER_PARAM_SET 0
#define COURIER_PARAM_REMOVE 1

// At most this many entries of an edit list take part; the rest are ignored with a message.
#define COURIER_PARAMS_MAX 31

extern "C" {

// One entry of an edit list; a list ends with an entry whose name is null.
struct courier_param {
    const char* name;  // the variable
    int flag;          // COURIER_PARAM_SET: one line name=value; COURIER_PARAM_REMOVE: no line
    const char* value; // null counts as ""
};

// Sets RELAYCLIENT (empty value) when relayclient is not 0, POPAUTH=1 when popauth is not 0 and
// SHORTNAMES=1 when shortnames is not 0, removing each otherwise; POPLOCK_TIME is set to
// poplockTime when it is above 0, removed when it is 0 and left as it is when it is below 0.
// Then set_courier_params_list.
int set_courier_params(int relayclient, int popauth, short poplockTime, int shortnames);

// SHORTNAMES=1 when enable is not 0, else no SHORTNAMES; then set_courier_params_list.
int set_courier_shortnames_params(int enable);

// Applies list to the four files in order, then restarts the service
// (restart_daemon("courier-imap", "restart")) and returns its result. An entry that would not
// stay one assignment line of its own (a name that is empty, holds "=" or a line break or is no
// shell variable name; a value holding a line break or ending in a backslash, which would join
// the next line to it) is refused before any file is touched.
int set_courier_params_list(const struct courier_param* list);

// Applies list to the one file path: a line that starts with an entry's name followed directly
// by "=" is replaced by name=value for the first such line of a set entry and dropped otherwise,
// and so are the lines that continue it as the shell reads them (after a line that ends in an
// odd number of backslashes, unless that line is a comment); set entries without a line are
// appended in list order, after an empty line when the file's last line would go on into them;
// every other line is kept as it is (a last line without a line feed gets one). 0 also when the
// file cannot be opened for reading (skipped, after a message).
int courier_edit_file(const char* path, const struct courier_param* list);
}

#endif
