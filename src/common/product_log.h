// The levelled log hook of the plain-function library. Messages follow syslog severities
// (ZAVIK_LOG_CRIT and the rest below) and are shown when their level is at most LogLevel. The
// default target writes each message to standard error and then standard output.
#ifndef MAILVANE_COMMON_PRODUCT_LOG_H
#define MAILVANE_COMMON_PRODUCT_LOG_H

#include <cstdarg>

// The levels the library logs at. They carry syslog's numbers (LOG_CRIT, LOG_ERR, ...), because
// zavik_log_init may hand the hook straight to syslog.
enum zavik_log_level {
    ZAVIK_LOG_CRIT = 2,
    ZAVIK_LOG_ERR = 3,
    ZAVIK_LOG_WARNING = 4,
    ZAVIK_LOG_INFO = 6,
    // Beyond every syslog severity, so silent unless LogLevel is raised that far: the
    // configuration reader's notes on lines it skips.
    ZAVIK_LOG_TRACE = 12,
};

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
