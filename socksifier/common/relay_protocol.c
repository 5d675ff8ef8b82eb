/*
 * Builds the relay's abstract socket address and opens a control connection to it, handing out the
 * descriptor only after the peer's user has been checked.
 */
#include "socksifier/common/relay_protocol.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

socklen_t vs_relay_address(const char* name, struct sockaddr_un* out) {
    memset(out, 0, sizeof *out);
    out->sun_family = AF_UNIX;
    const size_t length = strlen(name);
    // The leading NUL takes one byte of sun_path, so the name may fill the rest.
    if (length == 0 || length + 1 > sizeof out->sun_path)
        return 0;
    // Abstract: a leading NUL, and the name without a terminator.
    memcpy(out->sun_path + 1, name, length);
    // In the abstract namespace the length is part of the name: counting the unused zero bytes
    // would address another socket.
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length);
}

// A failed query counts as a different user.
bool vs_relay_peer_is_same_user(int fd) {
    struct ucred credentials;
    socklen_t length = sizeof credentials;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == geteuid();
}

int vs_relay_open(const char* name) {
    struct sockaddr_un address;
    const socklen_t length = vs_relay_address(name, &address);
    if (length == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // A full backlog gives EAGAIN rather than a wait; the caller then does without the relay.
    if (connect(fd, (const struct sockaddr*)&address, length) != 0) {
        // close may change errno, and the caller needs the reason connect failed.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!vs_relay_peer_is_same_user(fd)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}
