// The levelled log hook of the plain-function library. Messages follow syslog severities
// (2 critical, 3 error, 4 warning, 6 informational) and are shown when their level is at most
// LogLevel. The default target writes each message to standard error and then standard output.
#ifndef MAILVANE_COMMON_PRODUCT_LOG_H
#define MAILVANE_COMMON_PRODUCT_LOG_H

#include <cstdarg>

extern "C" {

typedef void (*zavik_log_fn)(int level, const char* format, ...);
typedef void (*zavik_logv_fn)(int level, const char* format, va_list args);

extern zavik_log_fn zavik_log;
extern zavik_logv_fn zavik_logv;
extern int LogLevel;
extern int LogFacility;
extern int LogEnabled;

void _zavik_utility_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _zavik_utility_logv(int level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Chooses the log target: syslog when destination is null, the console functions otherwise.
void zavik_log_init(const char* destination, int level, int facility, int options,
                    const char* ident);
}

#endif
