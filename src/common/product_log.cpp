// The levelled log hook. The utility never calls zavik_log_init, so messages go to the
// console functions with threshold ZAVIK_LOG_INFO: errors, warnings and information are shown,
// while the configuration reader's ZAVIK_LOG_TRACE diagnostics are not.
#include "common/product_log.h"

#include <cstdio>
#include <strings.h>
#include <syslog.h>

static_assert(ZAVIK_LOG_CRIT == LOG_CRIT && ZAVIK_LOG_ERR == LOG_ERR &&
                  ZAVIK_LOG_WARNING == LOG_WARNING && ZAVIK_LOG_INFO == LOG_INFO,
              "the named levels reach syslog unchanged");

extern "C" {

zavik_log_fn zavik_log = _zavik_utility_log;
zavik_logv_fn zavik_logv = _zavik_utility_logv;
int LogLevel = ZAVIK_LOG_INFO;
int LogFacility = LOG_MAIL;
int LogEnabled = 1;

void _zavik_utility_logv(int level, const char* format, va_list args) {
    if (level > LogLevel)
        return;
    va_list copy;
    va_copy(copy, args);
    // A diagnostic that cannot be written has nowhere else to go.
    (void)std::vfprintf(stderr, format, copy);
    va_end(copy);
    (void)std::fputc('\n', stderr);
    (void)std::fflush(stderr);
    (void)std::vfprintf(stdout, format, args);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

void _zavik_utility_log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    _zavik_utility_logv(level, format, args);
    va_end(args);
}

void zavik_log_init(const char* destination, int level, int facility, int options,
                    const char* ident) {
    LogFacility = facility;
    if (level < 1) {
        LogEnabled = 0;
        LogLevel = 0;
    } else {
        LogEnabled = 1;
        LogLevel = level;
    }
    if (destination == nullptr) {
        openlog(ident, options | LOG_PID, facility);
        zavik_log = syslog;
        zavik_logv = vsyslog;
        return;
    }
    zavik_log = _zavik_utility_log;
    zavik_logv = _zavik_utility_logv;
    if (strncasecmp(destination, "console", 7) != 0)
        LogEnabled = 0;
}
}
