#pragma once

// The sockets a sealed launch makes inside its network namespace and hands to the relay, which
// stays in the user's own namespace: the relay accepts on them, so its connections to the
// proxy leave from the user's namespace while the application's never can.

#include <cstdint>
#include <string>

namespace vss {

struct SealedListeners {
    int tcp4 = -1;     // 127.0.0.1: every TCP connection not to loopback is redirected here
    int tcp6 = -1;     // ::1, when the namespace has IPv6
    int dnsUdp4 = -1;  // 127.0.0.1: every packet to port 53, any address, lands here
    int dnsUdp6 = -1;
    int dnsTcp4 = -1;
    int dnsTcp6 = -1;
    uint16_t tcpPort = 0;  // the same port on both families
    uint16_t dnsPort = 0;  // UDP and TCP, both families
};

void CloseSealedListeners(SealedListeners& listeners);

// Sends the listeners (one message, SCM_RIGHTS) over a Unix stream or seqpacket socket. The
// sender keeps its own descriptors.
bool SendSealedListeners(int channel, const SealedListeners& listeners, std::string& error);

// Receives them, waiting at most `timeoutMs`. Every descriptor received is close-on-exec;
// anything but exactly the listeners a sender sends is refused and closed.
bool ReceiveSealedListeners(int channel, SealedListeners& listeners, int timeoutMs,
                            std::string& error);

}  // namespace vss
