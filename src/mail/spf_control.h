// The SPF settings read by the SPF checking component: four one-value files in /etc/vop-spf,
// each holding exactly the value given (no line feed is added), replaced as a whole.
//
// Each function returns 0 on success and -1 on failure after a message (messlog2). A file is
// written as a sibling temporary file and renamed over its name, so a failure (a full disk, a
// missing directory) leaves the old value in place, never a truncated one. A file that existed
// keeps its owner and mode; a new one is root's with mode 0644.
#ifndef MAILVANE_MAIL_SPF_CONTROL_H
#define MAILVANE_MAIL_SPF_CONTROL_H

#define SPF_BEHAVIOR_FILE "/etc/vop-spf/spfbehavior"
#define SPF_RULES_FILE "/etc/vop-spf/spfrules"
#define SPF_GUESS_FILE "/etc/vop-spf/spfguess"
#define SPF_EXP_FILE "/etc/vop-spf/spfexp"

extern "C" {

// Writes each value that is not null to its file, in the order behaviour, rules, guess,
// explanation, and stops at the first file that cannot be written; files written before it keep
// their new values.
int update_spf(const char* behavior, const char* rules, const char* guess, const char* exp);

// Replaces the content of path by value (null: nothing, an empty file).
int update_spf_file_and_parameter(const char* path, const char* value);
}

#endif
