#include "judges/tunnel_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace judges {

CTunnelRelay::CTunnelRelay(int tunnelFd) : tunnel_(tunnelFd) {}

bool CTunnelRelay::Listen() {
    // Set the one flag, keep the others.
    const int flags = ::fcntl(tunnel_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(tunnel_.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener)
        return false;
    // An address of just the family makes the kernel pick an unused abstract name: nothing on
    // disk, nothing to clean up, no name to guess in advance.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(sa_family_t);
    // Room for curl behind a stranger or two that found the name first.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 4) != 0)
        return false;
    length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    const size_t pathBytes = length - offsetof(sockaddr_un, sun_path);
    if (pathBytes < 2 || address.sun_path[0] != '\0') {
        errno = EADDRNOTAVAIL;
        return false;
    }
    name_.assign(address.sun_path + 1, pathBytes - 1);
    listener_ = std::move(listener);
    return true;
}

void CTunnelRelay::AddWaits(std::vector<curl_waitfd>& waits) const {
    if (!client_) {
        if (listener_)
            waits.push_back({listener_.get(), CURL_WAIT_POLLIN, 0});
        return;
    }
    if (broken_)
        return;
    // A side with nothing to wait for is left out: poll would report its hang-up or error
    // again and again.
    short fromCurl = 0;
    short fromTunnel = 0;
    if (!up_.readDone && up_.HasRoom())
        fromCurl |= CURL_WAIT_POLLIN;
    if (down_.Pending())
        fromCurl |= CURL_WAIT_POLLOUT;
    if (!down_.readDone && down_.HasRoom())
        fromTunnel |= CURL_WAIT_POLLIN;
    if (up_.Pending())
        fromTunnel |= CURL_WAIT_POLLOUT;
    if (fromCurl != 0)
        waits.push_back({client_.get(), fromCurl, 0});
    if (fromTunnel != 0)
        waits.push_back({tunnel_.get(), fromTunnel, 0});
}

void CTunnelRelay::Pump() {
    if (!client_)
        Accept();
    if (!client_ || broken_)
        return;
    while (!broken_) {
        const bool upMoved = Flow(client_.get(), tunnel_.get(), up_);
        const bool downMoved = !broken_ && Flow(tunnel_.get(), client_.get(), down_);
        if (!upMoved && !downMoved)
            break;
    }
}

void CTunnelRelay::Accept() {
    while (listener_) {
        platform::UniqueFd client(
            ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // EAGAIN: curl has not connected yet
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
            peer.pid == ::getpid()) {
            client_ = std::move(client);
            listener_.reset();  // one connection only
            return;
        }
        // Not ours: dropped, and we keep waiting for curl.
    }
}

namespace {

void QuickAck(int socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);  // not TCP: no matter
}

}  // namespace

bool CTunnelRelay::Flow(int from, int to, Pipe& pipe) {
    bool changed = false;
    if (!pipe.readDone) {
        if (pipe.end == kBufferBytes && pipe.begin > 0) {
            std::memmove(pipe.data, pipe.data + pipe.begin, pipe.end - pipe.begin);
            pipe.end -= pipe.begin;
            pipe.begin = 0;
        }
        if (pipe.end < kBufferBytes) {
            const ssize_t got = ::recv(from, pipe.data + pipe.end, kBufferBytes - pipe.end, 0);
            if (got > 0) {
                pipe.end += static_cast<size_t>(got);
                changed = true;
                // A proxy that relays the judge's TLS records one write each, with Nagle's
                // algorithm on, waits for our ACK before the next; a delayed ACK would hold
                // every check 40 ms. Linux clears the flag again by itself, so it is set anew.
                if (from == tunnel_.get())
                    QuickAck(from);
            } else if (got == 0) {
                pipe.readDone = true;
                changed = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Break();
                return true;
            }
        }
    }
    if (pipe.Pending()) {
        const ssize_t sent =
            ::send(to, pipe.data + pipe.begin, pipe.end - pipe.begin, MSG_NOSIGNAL);
        if (sent > 0) {
            pipe.begin += static_cast<size_t>(sent);
            if (pipe.begin == pipe.end)
                pipe.begin = pipe.end = 0;
            changed = true;
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Break();
            return true;
        }
    }
    if (pipe.readDone && !pipe.Pending() && !pipe.shut) {
        // A half-close passes on as one: the judge may answer after the request's end.
        ::shutdown(to, SHUT_WR);
        pipe.shut = true;
        changed = true;
    }
    return changed;
}

void CTunnelRelay::Break() {
    broken_ = true;
    ::shutdown(client_.get(), SHUT_RDWR);
    ::shutdown(tunnel_.get(), SHUT_RDWR);
}

}  // namespace judges
