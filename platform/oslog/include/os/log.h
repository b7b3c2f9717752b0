// The unified log stand-in: writes each entry as one line to standard error (the default) or to
// syslog, and hands it to a test's capture (oslog/Control.h).
//
// Contract:
//  1. os_log_create gives one handle per (subsystem, category) pair for the life of the process:
//     asking again for the same pair gives the same handle, which is never freed (os_release
//     accepts it and does nothing). NULL texts count as empty. OS_LOG_DEFAULT names the empty
//     subsystem and category.
//  2. The format is printf's, with the privacy decorations of the platform ("%{public}s",
//     "%{private}d", ...) accepted and ignored: every argument is shown. "%@" is not supported
//     (it names an object of a language this tree does not use).
//  3. A line on standard error reads "os_log(<subsystem>, <category>) <type>: <message>", with
//     <type> one of default, info, debug, error, fault; it is written with one write, so lines
//     of several threads never interleave. With syslog, the type chooses the priority (debug,
//     info, notice, err, crit) and the line holds "(<subsystem>, <category>) <message>".
//  4. Every type is enabled; os_log_type_enabled answers true.
//  5. Any thread, at any time, also while the process exits.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <os/object.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_log_s* os_log_t;
typedef uint8_t os_log_type_t;

enum {
  OS_LOG_TYPE_DEFAULT = 0x00,
  OS_LOG_TYPE_INFO = 0x01,
  OS_LOG_TYPE_DEBUG = 0x02,
  OS_LOG_TYPE_ERROR = 0x10,
  OS_LOG_TYPE_FAULT = 0x11,
};

extern struct os_log_s _os_log_default;
#define OS_LOG_DEFAULT (&_os_log_default)

os_log_t os_log_create(const char* subsystem, const char* category);
bool os_log_type_enabled(os_log_t log, os_log_type_t type);

// Not marked as printf-like: the compiler's format check does not know the decorations.
void _os_log_write(os_log_t log, os_log_type_t type, const char* format, ...);

#define os_log_with_type(log, type, format, ...) \
  _os_log_write((log), (type), (format), ##__VA_ARGS__)
#define os_log(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_DEFAULT, format, ##__VA_ARGS__)
#define os_log_info(log, format, ...) \
  os_log_with_type(log, OS_LOG_TYPE_INFO, format, ##__VA_ARGS__)
#define os_log_debug(log, format, ...) \
  os_log_with_type(log, OS_LOG_TYPE_DEBUG, format, ##__VA_ARGS__)
#define os_log_error(log, format, ...) \
  os_log_with_type(log, OS_LOG_TYPE_ERROR, format, ##__VA_ARGS__)
#define os_log_fault(log, format, ...) \
  os_log_with_type(log, OS_LOG_TYPE_FAULT, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
