#pragma once

// The hook library's one piece of state: the real functions, the settings from the
// environment, the routing policy, the name table and the proxy library. Filled once (at
// load, or at the first wrapped call, whichever comes first) and only read afterwards, so
// the wrappers need no lock.

#include <limits.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <stdbool.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "socksifier/common/entry_check.h"
#include "socksifier/common/hook_log.h"
#include "socksifier/common/hook_settings.h"
#include "socksifier/hook/name_table.h"
#include "socksifier/common/relay_protocol.h"
#include "socksifier/hook/route_policy.h"
#include "socksifier/socks/socks_handshake.h"

#define VS_EXPORT __attribute__((visibility("default")))

struct vs_real_calls {
    int (*connect)(int, const struct sockaddr*, socklen_t);
    ssize_t (*sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    ssize_t (*sendmsg)(int, const struct msghdr*, int);
    int (*sendmmsg)(int, struct mmsghdr*, unsigned int, int);
    int (*getpeername)(int, struct sockaddr*, socklen_t*);
    int (*getaddrinfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    int (*getnameinfo)(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);
    int (*gethostbyname_r)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
    int (*gethostbyname2_r)(const char*, int, struct hostent*, char*, size_t, struct hostent**,
                            int*);
    struct hostent* (*gethostbyname)(const char*);
    struct hostent* (*gethostbyname2)(const char*, int);
    struct hostent* (*gethostbyaddr)(const void*, socklen_t, int);
    int (*gethostbyaddr_r)(const void*, socklen_t, int, struct hostent*, char*, size_t,
                           struct hostent**, int*);
    int (*getaddrinfo_a)(int, struct gaicb**, int, struct sigevent*);
    int (*execve)(const char*, char* const[], char* const[]);
    int (*execveat)(int, const char*, char* const[], char* const[], int);
    int (*execvpe)(const char*, char* const[], char* const[]);
    int (*fexecve)(int, char* const[], char* const[]);
    int (*posix_spawn)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                       const posix_spawnattr_t*, char* const[], char* const[]);
    int (*posix_spawnp)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);
    int (*system)(const char*);
    FILE* (*popen)(const char*, const char*);
};

// What a program this process starts needs to carry the hook too: the environment entries
// as this process found them at load (a child may be given an environment without them).
struct vs_inheritance {
    char self[PATH_MAX];              // this library's path, as LD_PRELOAD named it; "" unknown
    dev_t self_device;                // the file at `self` at load, to tell it from another
    ino_t self_inode;                 // one a sandbox put there
    off_t self_size;
    bool self_file_known;
    char* settings;                   // "VEILSTRAND_SOCKS=..." or null when there was none
    char* direct;                     // "VEILSTRAND_DIRECT=..." or null when there was none
    struct vs_elf_identity identity;  // of this library, to judge the programs started
    bool identity_known;
};

struct vs_hook_state {
    struct vs_real_calls real;
    bool configured;  // VEILSTRAND_SOCKS was there and valid; otherwise nothing is proxied
    struct vs_settings settings;
    struct vs_policy policy;
    struct vs_log_target log;
    struct vs_name_table* names;      // with remote DNS; null when it could not be mapped
    vs_socks_handshake_fn handshake;  // from proxy32.dll; null when it could not be loaded
    struct vs_inheritance inheritance;
};

const struct vs_hook_state* vs_hook(void);

// The next definition of `name` after this library (dlsym RTLD_NEXT), or null when there is
// none or it would be this library's own.
void* vs_real_symbol(const char* name);
