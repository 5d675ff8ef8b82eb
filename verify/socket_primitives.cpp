#include "verify/socket_primitives.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "shell/tracer.h"
#include "verify/check_settings.h"
#include "verify/exchange_limits.h"

namespace {

// A connect's wait when no exchange scope is open: 0 when the socket is writable, EAGAIN after
// `waitMs`, or poll's errno.
int WaitWithoutScope(int fd, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    pollfd wait{fd, POLLOUT, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&wait, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0)
            return 0;
        if (ready == 0)
            return EAGAIN;
        if (errno != EINTR)
            return errno;
    }
}

// The socket's receive time-out in milliseconds, -1 for none.
int ReceiveTimeoutMs(int socket) {
    timeval timeout{};
    socklen_t length = sizeof timeout;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) != 0)
        return -1;
    const long long ms = static_cast<long long>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
    return ms > 0 ? static_cast<int>(ms) : -1;
}

// Receives at most `length` bytes, never more: whatever follows stays in the socket for the
// next reader (a SOCKS reply is followed by the tunnelled exchange). Each wait for more bytes
// ends at the socket's receive time-out (EAGAIN), and inside an exchange scope also at its
// deadline and cancel signal. The count, 0 at the peer's close, or -1 with errno.
class CReceiver {
public:
    explicit CReceiver(int socket) : socket_(socket), scope_(CExchangeScope::Current()) {}

    ssize_t Receive(char* buffer, size_t length) {
        if (!scope_) {
            ssize_t received;
            do {
                errno = 0;  // a close is no error: it reads as 0
                received = ::recv(socket_, buffer, length, 0);
            } while (received < 0 && errno == EINTR);
            return received;
        }
        for (;;) {
            if (const int verdict = scope_->Verdict(); verdict != 0) {
                errno = verdict;
                return -1;
            }
            errno = 0;
            const ssize_t received = ::recv(socket_, buffer, length, MSG_DONTWAIT);
            if (received >= 0 || (errno != EAGAIN && errno != EINTR))
                return received;
            if (timeoutMs_ == kUnknown)
                timeoutMs_ = ReceiveTimeoutMs(socket_);
            if (const int error = scope_->Wait(socket_, POLLIN, timeoutMs_); error != 0) {
                errno = error;
                return -1;
            }
        }
    }

private:
    static constexpr int kUnknown = -2;
    int socket_;
    const CExchangeScope* scope_;
    int timeoutMs_ = kUnknown;  // asked of the socket at the first wait only
};

// Sends what the socket takes now under the exchange's limits; the send's result with errno.
ssize_t SendWithin(const CExchangeScope& scope, int socket, const char* data, size_t length) {
    for (;;) {
        if (const int verdict = scope.Verdict(); verdict != 0) {
            errno = verdict;
            return -1;
        }
        errno = 0;
        const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || (errno != EAGAIN && errno != EINTR))
            return sent;
        if (const int error = scope.Wait(socket, POLLOUT, -1); error != 0) {
            errno = error;
            return -1;
        }
    }
}

// Waits for a non-blocking connect to finish within `timeoutMs` (0: no limit of its own) and
// within the exchange's limits. Linux would otherwise wait two minutes for a dead address.
int ConnectWithin(int fd, const sockaddr_in& endpoint, int timeoutMs) {
    const auto* address = reinterpret_cast<const sockaddr*>(&endpoint);
    const CExchangeScope* scope = CExchangeScope::Current();
    if (timeoutMs <= 0 && !scope)
        return ::connect(fd, address, sizeof endpoint);

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int result = ::connect(fd, address, sizeof endpoint);
    if (result != 0 && errno == EINPROGRESS) {
        const int waitMs = timeoutMs > 0 ? timeoutMs : -1;
        int error = scope ? scope->Wait(fd, POLLOUT, waitMs) : WaitWithoutScope(fd, waitMs);
        if (error == EAGAIN)
            error = ETIMEDOUT;
        socklen_t length = sizeof error;
        if (error == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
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
    return OpenConnected(endpoint, CheckNetworkTimeoutMs(), true);
}

int connect_socket_with_timeout(const sockaddr_in& endpoint, int timeoutMs) {
    return OpenConnected(endpoint, timeoutMs, false);
}

int read_n_bytes(int socket, char* buffer, unsigned count) {
    CReceiver receiver(socket);
    unsigned stored = 0;
    while (stored < count) {
        const ssize_t received = receiver.Receive(buffer + stored, count - stored);
        if (received <= 0) {
            Trace(TRACE_DETAIL, "read_n_bytes(%d:%d) - failed (%d)", static_cast<int>(stored),
                  static_cast<int>(count), errno);
            return -1;
        }
        stored += static_cast<unsigned>(received);
    }
    return static_cast<int>(count);
}

int write_n_bytes(int socket, const char* data, int length) {
    const CExchangeScope* scope = CExchangeScope::Current();
    int sent = 0;
    for (;;) {
        const size_t left = static_cast<size_t>(length - sent);
        ssize_t result;
        if (scope) {
            result = SendWithin(*scope, socket, data + sent, left);
        } else {
            do {
                errno = 0;
                result = ::send(socket, data + sent, left, MSG_NOSIGNAL);
            } while (result < 0 && errno == EINTR);
        }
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
    CReceiver receiver(socket);
    unsigned stored = 0;
    while (stored < capacity - 1) {
        const ssize_t received = receiver.Receive(buffer + stored, capacity - 1 - stored);
        if (received <= 0) {
            // The lines the reader has always written, byte by byte as it once read.
            Trace(TRACE_DETAIL, "read_n_bytes(0:1) - failed (%d)", errno);
            Trace(TRACE_DETAIL, "read_until_close: read_n_bytes failed");
            break;
        }
        stored += static_cast<unsigned>(received);
    }
    buffer[stored] = '\0';
    return stored + 1;
}
