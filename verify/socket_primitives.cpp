#include "verify/socket_primitives.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "shell/settings.h"
#include "shell/tracer.h"

namespace {

// Waits for a non-blocking connect to finish within `timeoutMs`. Linux would otherwise wait two
// minutes for a dead address.
int ConnectWithin(int fd, const sockaddr_in& endpoint, int timeoutMs) {
    const auto* address = reinterpret_cast<const sockaddr*>(&endpoint);
    if (timeoutMs <= 0)
        return ::connect(fd, address, sizeof endpoint);

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int result = ::connect(fd, address, sizeof endpoint);
    if (result != 0 && errno == EINPROGRESS) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        pollfd wait{fd, POLLOUT, 0};
        int ready;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            ready = ::poll(&wait, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready == 0)
            error = ETIMEDOUT;
        else if (ready < 0)
            error = errno;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        result = error == 0 ? 0 : -1;
        errno = error;
    }
    const int saved = errno;
    ::fcntl(fd, F_SETFL, flags);  // blocking again, the other flags untouched
    errno = saved;
    return result;
}

// Opens, configures and connects a socket; `setTimeoutWhenZero` decides whether a time-out of
// 0 is still written to the socket (the setting's path does, the reader's variant does not).
int OpenConnected(const sockaddr_in& endpoint, int timeoutMs, bool setTimeoutWhenZero) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Trace(TRACE_DETAIL, "connect_socket: socket() failed - %d", errno);
        return -1;
    }
    if (timeoutMs != 0 || setTimeoutWhenZero) {
        const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            Trace(TRACE_DETAIL, "connect_socket: setsockopt() failed - %d", error);
            return -1;
        }
    }
    if (ConnectWithin(fd, endpoint, timeoutMs) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        Trace(TRACE_DETAIL, "connect_socket: connect() failed - %d", error);
        return -1;
    }
    return fd;
}

}  // namespace

int ResolveIPv4(const char* host, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host, nullptr, &hints, &found);
    if (result != 0)
        return result == EAI_SYSTEM ? errno : result;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return 0;
}

sockaddr_in MakeEndpoint(uint32_t address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = address;
    return endpoint;
}

uint32_t get_host_addr(const char* host) {
    uint32_t address = kInvalidAddress;
    if (const int error = ResolveIPv4(host, address); error != 0) {
        Trace(TRACE_ERROR, "get_host_addr: gethostbyname(%s) failed - %d", host, error);
        return kInvalidAddress;
    }
    return address;
}

int connect_socket(const sockaddr_in& endpoint) {
    return OpenConnected(endpoint, GetProfileInt(kSettingsSection, "NetworkTimeout", 0), true);
}

int connect_socket_with_timeout(const sockaddr_in& endpoint, int timeoutMs) {
    return OpenConnected(endpoint, timeoutMs, false);
}

int read_n_bytes(int socket, char* buffer, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        ssize_t received;
        do {
            errno = 0;  // a close is no error: it reads as 0
            received = ::recv(socket, buffer + i, 1, 0);
        } while (received < 0 && errno == EINTR);
        if (received != 1) {
            Trace(TRACE_DETAIL, "read_n_bytes(%d:%d) - failed (%d)", static_cast<int>(i),
                  static_cast<int>(count), errno);
            return -1;
        }
    }
    return static_cast<int>(count);
}

int write_n_bytes(int socket, const char* data, int length) {
    int sent = 0;
    for (;;) {
        ssize_t result;
        do {
            errno = 0;
            result = ::send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        } while (result < 0 && errno == EINTR);
        if (result <= 0) {
            Trace(TRACE_DETAIL, "write_n_bytes(%d:%d) - failed (%d)", static_cast<int>(result),
                  length, errno);
            return static_cast<int>(result);
        }
        sent += static_cast<int>(result);
        if (sent == length)
            return sent;
    }
}

unsigned read_until_close(int socket, char* buffer, unsigned capacity) {
    if (capacity == 0)
        return 0;
    unsigned stored = 0;
    while (stored < capacity - 1) {
        if (read_n_bytes(socket, buffer + stored, 1) != 1) {
            Trace(TRACE_DETAIL, "read_until_close: read_n_bytes failed");
            break;
        }
        ++stored;
    }
    buffer[stored] = '\0';
    return stored + 1;
}
