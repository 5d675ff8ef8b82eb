#pragma once

// The socksifier's log: one line per event, appended to the configured file (standard error
// when none is named), never to standard output. Each line is opened, written with one
// write() and closed again, because an application may close or reuse any descriptor we
// kept; O_APPEND keeps lines of concurrent threads and processes whole. The file must be a
// regular file of the user (a symbolic link is not followed); otherwise the line is dropped.
// Keeps errno.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VS_LOG_ERROR = 0, VS_LOG_INFO = 1, VS_LOG_DETAIL = 2 };

struct vs_log_target {
    int enabled;
    int level;         // lines of this level and below are written
    int traffic;       // handshake bytes in hex
    const char* file;  // null or empty: standard error
    const char* who;   // "hooks" or "vss"
};

void vs_log(const struct vs_log_target* log, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// "<what> <hex bytes>" when traffic logging is on.
void vs_log_bytes(const struct vs_log_target* log, const char* what, const uint8_t* bytes,
                  size_t length);

#ifdef __cplusplus
}
#endif
