/*
 * Passes up to six sockets and two port numbers from one process to another in a single message.
 * The fixed-size body flags which sockets are present, and the ancillary data carries just the
 * open descriptors, packed without gaps. Both ends walk the fields in the order Slots gives, which
 * is what lets the receiver put each descriptor back in its place.
 */
#include "socksifier/sealed/sealed_listeners.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vss {
namespace {

constexpr size_t kCount = 6;

// Which descriptors travel: present ones are flagged in the message body.
struct Wire {
    // The struct travels as raw bytes with the ports in host order, so both ends must agree on its
    // layout.
    uint8_t present[kCount];
    uint16_t tcpPort;
    uint16_t dnsPort;
};

// Changing this order changes the meaning of the message, so sender and receiver must change
// together. The pointers lead into the argument and last only as long as it does.
std::array<int*, kCount> Slots(SealedListeners& listeners) {
    return {&listeners.tcp4,    &listeners.tcp6,    &listeners.dnsUdp4,
            &listeners.dnsUdp6, &listeners.dnsTcp4, &listeners.dnsTcp6};
}

}  // namespace

void CloseSealedListeners(SealedListeners& listeners) {
    for (int* fd : Slots(listeners)) {
        // Each field becomes -1 once closed, so a second call does nothing.
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool SendSealedListeners(int channel, const SealedListeners& listeners, std::string& error) {
    // Slots needs a mutable object; the copy duplicates the numbers, not the descriptors.
    SealedListeners copy = listeners;
    Wire wire{};
    wire.tcpPort = listeners.tcpPort;
    wire.dnsPort = listeners.dnsPort;
    int fds[kCount];
    size_t count = 0;
    const auto slots = Slots(copy);
    // With tcp4 = 5, dnsUdp4 = 7, dnsTcp4 = 8 and no IPv6, `present` becomes 1,0,1,0,1,0 and `fds`
    // holds 5, 7, 8.
    for (size_t i = 0; i < kCount; ++i) {
        wire.present[i] = *slots[i] >= 0;
        if (*slots[i] >= 0)
            fds[count++] = *slots[i];
    }
    iovec body{&wire, sizeof wire};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = &body;
    message.msg_iovlen = 1;
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        // The buffer holds one header by construction, so CMSG_FIRSTHDR cannot be null here.
        auto* header = reinterpret_cast<cmsghdr*>(control);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    ssize_t sent;
    do
        sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof wire)) {
        error = std::string("cannot hand the listeners to the relay: ") +
                (sent < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    return true;
}

bool ReceiveSealedListeners(int channel, SealedListeners& listeners, int timeoutMs,
                            std::string& error) {
    listeners = SealedListeners{};
    pollfd ready{channel, POLLIN, 0};
    int polled;
    do
        polled = ::poll(&ready, 1, timeoutMs);
    while (polled < 0 && errno == EINTR);
    if (polled <= 0) {
        error = polled == 0 ? "the listeners did not come in time" : std::strerror(errno);
        return false;
    }
    Wire wire{};
    iovec body{&wire, sizeof wire};
    alignas(cmsghdr) char control[CMSG_SPACE(kCount * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &body;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        error = std::strerror(errno);
        return false;
    }

    // Once recvmsg returns, the descriptors are open in this process whether or not the message is
    // valid. They are therefore all collected first, and those beyond the sixth closed at once, so
    // that a refusal can close the rest.
    int fds[kCount];
    size_t count = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (count < kCount)
                fds[count++] = fd;
            else
                ::close(fd);
        }
    }
    size_t expected = 0;
    for (uint8_t flag : wire.present)
        expected += flag != 0;
    // The count of flags must equal the count of descriptors, or the unpacking below would assign
    // sockets to the wrong fields or read past those received.
    const bool whole = got == static_cast<ssize_t>(sizeof wire) &&
                       !(message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) && expected == count &&
                       count > 0;
    if (!whole) {
        for (size_t i = 0; i < count; ++i)
            ::close(fds[i]);
        error = got == 0 ? "the launcher ended before it sealed the application"
                         : "a malformed hand-over of the listeners";
        return false;
    }
    const auto slots = Slots(listeners);
    size_t next = 0;
    for (size_t i = 0; i < kCount; ++i)
        if (wire.present[i])
            *slots[i] = fds[next++];
    listeners.tcpPort = wire.tcpPort;
    listeners.dnsPort = wire.dnsPort;
    return true;
}

}  // namespace vss
