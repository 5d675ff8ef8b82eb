#pragma once

// What the launcher hands to the hook library: the proxy and the log settings of the
// configuration, parsed and checked once by the launcher and carried in the environment
// variable VEILSTRAND_SOCKS, so that every process of the application, also one that cannot
// open files or whose configuration file is gone, sees the same values.
//
// Format: "version=5;server=127.0.1.1;port=1080;dns=1;log=1;level=2;traffic=0;logfile=...;
// names=...;profiles=...;relay=...;relay4=...;relay6=..."
// with each value percent-encoded where it holds anything but letters, digits and "._-/:".

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VS_SETTINGS_VARIABLE "VEILSTRAND_SOCKS"

enum {
    VS_SERVER_TEXT_MAX = 64,
    VS_LOG_FILE_MAX = 4096,
    VS_RELAY_TEXT_MAX = 64,
    VS_BROWSER_PROFILES_MAX = 4096
};

// Room for any encoded settings: every text may be escaped to three bytes a byte.
enum {
    VS_SETTINGS_TEXT_MAX = (VS_SERVER_TEXT_MAX + 2 * VS_LOG_FILE_MAX + VS_BROWSER_PROFILES_MAX +
                            VS_RELAY_TEXT_MAX) * 3 + 256
};

struct vs_settings {
    int version;                      // 4 or 5
    char server[VS_SERVER_TEXT_MAX];  // numeric IPv4 or IPv6 address
    uint16_t port;
    int resolve_dns;  // non-zero: the proxy resolves host names
    int log_enabled;
    int log_level;    // 0 errors and refusals, 1 also each proxied connection, 2 everything
    int log_traffic;  // non-zero: the handshake bytes in hex
    char log_file[VS_LOG_FILE_MAX];  // empty: standard error
    // The name table that all processes of the application share (remote DNS); empty: each
    // process tree started by exec keeps its own.
    char names_file[VS_LOG_FILE_MAX];
    // Where the anonymous browser profiles live (each family's in a folder of its own below);
    // empty: unknown, and a browser any program of the application starts is refused.
    char browser_profiles[VS_BROWSER_PROFILES_MAX];
    // The relay that makes the proxied connections (its control socket's abstract name and
    // its loopback listeners); empty: each connect is made inside the call.
    char relay[VS_RELAY_TEXT_MAX];
    uint16_t relay_port4;  // 127.0.0.1
    uint16_t relay_port6;  // ::1; 0 when there is none
};

// Checks version, server and port as the hook needs them. False with `error` set otherwise.
bool vs_settings_valid(const struct vs_settings* settings, char* error, size_t capacity);

// Writes the variable's value; returns its length, or 0 when `capacity` is too small.
size_t vs_settings_encode(const struct vs_settings* settings, char* out, size_t capacity);

// Reads a value written by vs_settings_encode. Unknown keys, a missing version, server or port,
// and values out of range are errors.
bool vs_settings_decode(const char* text, struct vs_settings* settings, char* error,
                        size_t capacity);

#ifdef __cplusplus
}
#endif
