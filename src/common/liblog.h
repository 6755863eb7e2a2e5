// Message functions of the plain-function library: a formatted message, an optional
// system-error suffix, written to standard error and repeated on standard output, and an
// optional exit of the process.
#ifndef MAILVANE_COMMON_LIBLOG_H
#define MAILVANE_COMMON_LIBLOG_H

#include <cstdarg>

extern "C" {

// Formats the message, appends "\nSystem error N: text" when errno was not 0 on entry and
// hands the text to ex_messlog. The flags argument is carried along and has no effect.
int messlog2(int status, int flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vmesslog2(int status, int flags, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Prints text (with a line feed added when missing) on standard error, then on standard
// output; exits with status when it is not 0, else returns 0.
int ex_messlog(const char* text, int status, int flags);

// vasprintf into a new string that the caller frees; ends the process when memory runs out.
char* asprintf_safe(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

#endif
