// rcmd, rexec and their _af forms connect through the C library's internal calls, which no
// hook sees: they would go straight to the host. Refused, as a program the hook cannot enter
// is.

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "socksifier/hook/hook_state.h"

// Exports replacements for four remote-execution calls, each of which discards its other arguments
// and passes its own name and the host pointer to one shared helper. The helper reports on
// standard error and in the hook's log, then fails with EACCES. The policy is not consulted, so
// the refusal holds even for a host that could be reached directly, and the caller's host and
// error_fd are never written.
static int RefuseRemote(const char* call, char** host) {
    const char* name = host && *host ? *host : "?";
    // The precision caps the name at NI_MAXHOST; the fixed text and the longest call name,
    // rexec_af, need 75 bytes of the other 120.
    char line[NI_MAXHOST + 120];
    const int length = snprintf(
        line, sizeof line, "veilstrand hooks: %s to %.*s refused: it would connect without the proxy\n",
        call, NI_MAXHOST, name);
    if (length > 0) {
        const ssize_t written = write(STDERR_FILENO, line, strlen(line));
        (void)written;
    }
    vs_log(&vs_hook()->log, VS_LOG_ERROR, "%s to %s refused: it would connect without the proxy",
           call, name);
    // Set last, since the write and the logging before it may change errno.
    errno = EACCES;
    return -1;
}

VS_EXPORT int rcmd(char** host, unsigned short port, const char* local_user,
                   const char* remote_user, const char* command, int* error_fd) {
    (void)port, (void)local_user, (void)remote_user, (void)command, (void)error_fd;
    return RefuseRemote("rcmd", host);
}

VS_EXPORT int rcmd_af(char** host, unsigned short port, const char* local_user,
                      const char* remote_user, const char* command, int* error_fd,
                      sa_family_t family) {
    (void)port, (void)local_user, (void)remote_user, (void)command, (void)error_fd, (void)family;
    return RefuseRemote("rcmd_af", host);
}

VS_EXPORT int rexec(char** host, int port, const char* user, const char* password,
                    const char* command, int* error_fd) {
    (void)port, (void)user, (void)password, (void)command, (void)error_fd;
    return RefuseRemote("rexec", host);
}

VS_EXPORT int rexec_af(char** host, int port, const char* user, const char* password,
                       const char* command, int* error_fd, sa_family_t family) {
    (void)port, (void)user, (void)password, (void)command, (void)error_fd, (void)family;
    return RefuseRemote("rexec_af", host);
}
