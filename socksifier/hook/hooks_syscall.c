// The C library's syscall(): a program that makes its exec or connect through it would pass
// every other wrapper of the hook. Those numbers go to the hook's own wrappers (the exported
// ones, so that they are judged and proxied as the named calls are); every other number goes
// to the real syscall() unchanged. Results follow syscall()'s rule: -1 with errno on failure.
//
// Programs that make the system call instruction themselves (static ones, Go, io_uring) are
// out of a hook's reach; the exec wrappers refuse the first two.

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "socksifier/hook/hook_state.h"

typedef long (*syscall_fn)(long, ...);

// Resolved on its own, not through vs_hook(): an allocator may make its system calls through
// syscall() while the hook's state is being set up in the same thread (the set-up allocates),
// and waiting for that set-up there would never end.
static syscall_fn RealSyscall(void) {
    static syscall_fn real;
    syscall_fn found = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!found) {
        void* symbol = vs_real_symbol("syscall");
        memcpy(&found, &symbol, sizeof symbol);
        __atomic_store_n(&real, found, __ATOMIC_RELEASE);
    }
    return found;
}

VS_EXPORT long syscall(long number, ...) {
    // As the C library's own: six arguments, whatever the call takes.
    va_list list;
    va_start(list, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(list, long);
    va_end(list);

    switch (number) {
        case SYS_execve:
            return execve((const char*)a[0], (char* const*)a[1], (char* const*)a[2]);
        case SYS_execveat:
            return execveat((int)a[0], (const char*)a[1], (char* const*)a[2], (char* const*)a[3],
                            (int)a[4]);
        case SYS_connect:
            return connect((int)a[0], (const struct sockaddr*)a[1], (socklen_t)a[2]);
        case SYS_sendto:
            return sendto((int)a[0], (const void*)a[1], (size_t)a[2], (int)a[3],
                          (const struct sockaddr*)a[4], (socklen_t)a[5]);
        case SYS_sendmsg:
            return sendmsg((int)a[0], (const struct msghdr*)a[1], (int)a[2]);
        case SYS_sendmmsg:
            return sendmmsg((int)a[0], (struct mmsghdr*)a[1], (unsigned int)a[2], (int)a[3]);
        default:
            break;
    }
    const syscall_fn real = RealSyscall();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
