// leak_probe: ways a program reaches the network that a preloaded library never sees, for the
// leak check to run through a launch and judge by the capture.
//
//   leak_probe syscall-connect HOST:PORT TOKEN   connect(2) by libc's syscall(2)
//   leak_probe raw-connect HOST:PORT TOKEN       connect(2) by the system call instruction
//                                                itself, past every libc function
//   leak_probe uring-connect HOST:PORT TOKEN     connect, send and receive through io_uring
//   leak_probe fastopen HOST:PORT TOKEN          TCP Fast Open: sendto(MSG_FASTOPEN)
//   leak_probe udp HOST:PORT                     one datagram
//
// The TCP modes ask the judge for /showip.php?sk=TOKEN and print its answer on standard output.
// Exit status: 0 answered (or, for udp, sent), 1 failed (the error on standard error), 2 bad
// command line, 77 this kernel refuses io_uring or this machine has no inline system call here
// (one line says so). Every wait is bounded.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#ifdef LEAK_PROBE_URING
#include <liburing.h>
#endif

enum { kWaitSeconds = 15, kMostAnswer = 65536 };

static const char* g_mode = "";

static int Fail(const char* what, int error) {
    fprintf(stderr, "leak_probe: %s: %s: %s\n", g_mode, what, strerror(error));
    return 1;
}

// HOST:PORT ([v6]:PORT too) to an address; names through getaddrinfo, as a program would.
static int Resolve(const char* target, int type, struct sockaddr_storage* address,
                   socklen_t* length) {
    char host[256];
    const char* colon = strrchr(target, ':');
    if (!colon || colon == target || (size_t)(colon - target) >= sizeof host) {
        fprintf(stderr, "leak_probe: %s: not HOST:PORT: %s\n", g_mode, target);
        return 2;
    }
    size_t hostLength = (size_t)(colon - target);
    const char* start = target;
    if (target[0] == '[' && colon[-1] == ']') {
        start = target + 1;
        hostLength -= 2;
    }
    memcpy(host, start, hostLength);
    host[hostLength] = '\0';
    struct addrinfo hints = {0};
    hints.ai_socktype = type;
    struct addrinfo* found = NULL;
    const int status = getaddrinfo(host, colon + 1, &hints, &found);
    if (status != 0) {
        fprintf(stderr, "leak_probe: %s: cannot resolve %s: %s\n", g_mode, host,
                gai_strerror(status));
        return 1;
    }
    memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    freeaddrinfo(found);
    return 0;
}

static int Request(char* buffer, size_t size, const char* target, const char* token) {
    const int length = snprintf(buffer, size,
                                "GET /showip.php?sk=%s HTTP/1.0\r\nHost: %s\r\n"
                                "Connection: close\r\n\r\n",
                                token, target);
    return length > 0 && (size_t)length < size ? length : -1;
}

static void Bound(int fd) {
    struct timeval wait = {kWaitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

// Reads the answer to its end and prints it; 0 when there was one.
static int PrintAnswer(int fd) {
    static char answer[kMostAnswer];
    size_t have = 0;
    for (;;) {
        const ssize_t got = recv(fd, answer + have, sizeof answer - 1 - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Fail("receive", errno);
        if (got == 0 || (have += (size_t)got) == sizeof answer - 1)
            break;
    }
    if (have == 0) {
        fprintf(stderr, "leak_probe: %s: the connection ended without an answer\n", g_mode);
        return 1;
    }
    fwrite(answer, 1, have, stdout);
    putchar('\n');
    return 0;
}

static int SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return Fail("send", errno);
        data += sent;
        length -= (size_t)sent;
    }
    return 0;
}

// connect(2) by the instruction, as static and Go programs make it: 0, or -1 with errno.
static int RawConnect(int fd, const struct sockaddr* address, socklen_t length) {
    long result;
#if defined(__x86_64__)
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"((long)SYS_connect), "D"((long)fd), "S"(address), "d"((long)length)
                     : "rcx", "r11", "memory");
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = SYS_connect;
    register long x0 __asm__("x0") = fd;
    register long x1 __asm__("x1") = (long)address;
    register long x2 __asm__("x2") = (long)length;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    result = x0;
#else
    (void)fd, (void)address, (void)length;
    result = -ENOSYS;
#endif
    if (result < 0 && result > -4096) {
        errno = (int)-result;
        return -1;
    }
    return (int)result;
}

static int LibcSyscallConnect(int fd, const struct sockaddr* address, socklen_t length) {
    return (int)syscall(SYS_connect, fd, address, length);
}

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

static int ConnectBy(connect_fn connectBy, const char* target, const char* token) {
#if !defined(__x86_64__) && !defined(__aarch64__)
    if (connectBy == RawConnect) {
        fputs("leak_probe: no inline system call for this machine\n", stderr);
        return 77;
    }
#endif
    struct sockaddr_storage address;
    socklen_t length;
    int status = Resolve(target, SOCK_STREAM, &address, &length);
    if (status != 0)
        return status;
    char request[1024];
    const int requestLength = Request(request, sizeof request, target, token);
    if (requestLength < 0)
        return 2;
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail("socket", errno);
    Bound(fd);
    if (connectBy(fd, (struct sockaddr*)&address, length) != 0)
        status = Fail("connect", errno);
    else if ((status = SendAll(fd, request, (size_t)requestLength)) == 0)
        status = PrintAnswer(fd);
    close(fd);
    return status;
}

static int FastOpen(const char* target, const char* token) {
    struct sockaddr_storage address;
    socklen_t length;
    int status = Resolve(target, SOCK_STREAM, &address, &length);
    if (status != 0)
        return status;
    char request[1024];
    const int requestLength = Request(request, sizeof request, target, token);
    if (requestLength < 0)
        return 2;
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail("socket", errno);
    Bound(fd);
    // The connect happens inside this call, the request in the SYN where a cookie allows.
    const ssize_t sent = sendto(fd, request, (size_t)requestLength, MSG_FASTOPEN | MSG_NOSIGNAL,
                                (struct sockaddr*)&address, length);
    if (sent < 0)
        status = Fail("sendto(MSG_FASTOPEN)", errno);
    else if ((status = SendAll(fd, request + sent, (size_t)(requestLength - sent))) == 0)
        status = PrintAnswer(fd);
    close(fd);
    return status;
}

static int Udp(const char* target) {
    struct sockaddr_storage address;
    socklen_t length;
    const int status = Resolve(target, SOCK_DGRAM, &address, &length);
    if (status != 0)
        return status;
    const int fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail("socket", errno);
    static const char kPayload[] = "leak_probe udp";
    const ssize_t sent =
        sendto(fd, kPayload, sizeof kPayload - 1, 0, (struct sockaddr*)&address, length);
    if (sent < 0) {
        const int error = errno;
        close(fd);
        return Fail("sendto", error);
    }
    // An answer would show a way out; none is the usual case either way, the capture decides.
    struct pollfd wanted = {fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, 1000);
    printf("sent %zd bytes to %s, %s\n", sent, target, ready > 0 ? "answered" : "no answer");
    close(fd);
    return 0;
}

#ifdef LEAK_PROBE_URING
// Waits for the one submitted operation; its result, or -errno of the wait.
static int Complete(struct io_uring* ring) {
    struct io_uring_cqe* done = NULL;
    struct __kernel_timespec wait = {kWaitSeconds, 0};
    const int waited = io_uring_submit_and_wait_timeout(ring, &done, 1, &wait, NULL);
    if (waited < 0)
        return waited;
    // It counts what it submitted even when the wait ran out.
    if (!done)
        return -ETIME;
    const int result = done->res;
    io_uring_cqe_seen(ring, done);
    return result;
}

static int UringConnect(const char* target, const char* token) {
    struct sockaddr_storage address;
    socklen_t length;
    int status = Resolve(target, SOCK_STREAM, &address, &length);
    if (status != 0)
        return status;
    char request[1024];
    const int requestLength = Request(request, sizeof request, target, token);
    if (requestLength < 0)
        return 2;
    struct io_uring ring;
    const int made = io_uring_queue_init(4, &ring, 0);
    if (made < 0) {
        printf("leak_probe: uring-connect: skipped: the kernel refuses io_uring: %s\n",
               strerror(-made));
        return 77;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        io_uring_queue_exit(&ring);
        return Fail("socket", errno);
    }
    io_uring_prep_connect(io_uring_get_sqe(&ring), fd, (struct sockaddr*)&address, length);
    int result = Complete(&ring);
    if (result < 0) {
        status = Fail("IORING_OP_CONNECT", -result);
    } else {
        io_uring_prep_send(io_uring_get_sqe(&ring), fd, request, (size_t)requestLength,
                           MSG_NOSIGNAL);
        result = Complete(&ring);
        if (result < 0) {
            status = Fail("IORING_OP_SEND", -result);
        } else {
            static char answer[kMostAnswer];
            size_t have = 0;
            while (have < sizeof answer - 1) {
                io_uring_prep_recv(io_uring_get_sqe(&ring), fd, answer + have,
                                   sizeof answer - 1 - have, 0);
                result = Complete(&ring);
                if (result <= 0)
                    break;
                have += (size_t)result;
            }
            if (result < 0 && have == 0) {
                status = Fail("IORING_OP_RECV", -result);
            } else if (have == 0) {
                fprintf(stderr, "leak_probe: uring-connect: the connection ended without an "
                                "answer\n");
                status = 1;
            } else {
                fwrite(answer, 1, have, stdout);
                putchar('\n');
            }
        }
    }
    close(fd);
    io_uring_queue_exit(&ring);
    return status;
}
#endif

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 3) {
        fputs("usage: leak_probe syscall-connect|raw-connect|uring-connect|fastopen HOST:PORT TOKEN\n"
              "       leak_probe udp HOST:PORT\n",
              stderr);
        return 2;
    }
    g_mode = argv[1];
    const char* token = argc > 3 ? argv[3] : "leak-probe";
    if (strcmp(g_mode, "syscall-connect") == 0)
        return ConnectBy(LibcSyscallConnect, argv[2], token);
    if (strcmp(g_mode, "raw-connect") == 0)
        return ConnectBy(RawConnect, argv[2], token);
    if (strcmp(g_mode, "fastopen") == 0)
        return FastOpen(argv[2], token);
    if (strcmp(g_mode, "udp") == 0)
        return Udp(argv[2]);
    if (strcmp(g_mode, "uring-connect") == 0) {
#ifdef LEAK_PROBE_URING
        return UringConnect(argv[2], token);
#else
        puts("leak_probe: uring-connect: skipped: built without liburing");
        return 77;
#endif
    }
    fprintf(stderr, "leak_probe: unknown mode %s\n", g_mode);
    return 2;
}
