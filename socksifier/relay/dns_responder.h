#pragma once

// The DNS port of a sealed launch, in the relay's event loop: queries over UDP and over TCP
// (length-prefixed) from inside the namespace, answered from the name table (dns_message.h).
//
// What a flood can cost is bounded: a wakeup answers at most a batch of the datagrams waiting
// and queues nothing (an answer that does not fit the socket is dropped, as UDP may); a TCP
// connection has one small buffer and a deadline, there are at most a few dozen of them, and
// one whose answer does not go out at once is closed. Single-threaded, like the loop.

#include <cstdint>
#include <list>
#include <memory>

#include "socksifier/relay/dns_message.h"
#include "socksifier/relay/relay_process.h"
#include "socksifier/relay/relay_tunnel.h"

namespace vss {

class DnsResponder {
public:
    // Registers nothing itself; the loop hands it the events of the watches it made.
    DnsResponder(int epoll, DnsNameSlot slotOf);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    void OnDatagrams(int fd);
    // Takes the connections waiting on `listener` through `acceptor` (which resets them when
    // descriptors run out).
    void Accept(Acceptor& acceptor, Watch& listener, int64_t nowMs);
    void OnStream(Watch& watch);
    // The earliest deadline of a connection, or 0 for none.
    int64_t Deadline() const;
    // Closes the connections past their deadline and lets go of closed ones; only between
    // batches of events, which may still name them.
    void Expire(int64_t nowMs);
    void CloseAll();

private:
    struct Stream {
        Watch watch{Watch::kDnsStream};
        int64_t deadlineMs = 0;
        size_t length = 0;
        uint8_t buffer[2 + kDnsQueryMax];
    };

    void Answer(Stream& stream);
    static void Close(Stream& stream);

    int epoll_;
    DnsNameSlot slotOf_;
    std::list<std::unique_ptr<Stream>> streams_;
};

}  // namespace vss
