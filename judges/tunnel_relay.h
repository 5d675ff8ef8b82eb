#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace judges {

// Joins a tunnel the caller opened (a SOCKS tunnel to a judge) to the local connection curl
// makes in its place.
//
// curl 7.88.0 and 7.88.1 call connect() on every socket an application hands them, also on one
// the socket-option callback reports as connected (fixed in curl 8.0.0), and a connected TCP
// socket refuses that with EISCONN. So curl never gets the tunnel: it connects to a listening
// Unix socket of ours under an abstract name the kernel picks (CURLOPT_ABSTRACT_UNIX_SOCKET;
// with a Unix socket curl looks no name up), and the relay moves bytes between that connection
// and the tunnel without blocking, from the thread that drives the transfer. TLS and HTTP stay
// curl's; the relay sees only their bytes.
//
// Only a connection from this process is taken (SO_PEERCRED): another local process that finds
// the name is turned away. When either side fails, both are shut down, so curl sees the
// connection end as it would have seen the tunnel end.
//
// Ownership: owns the tunnel from construction and closes it exactly once, when destroyed.
// Threading: one thread at a time.
class CTunnelRelay {
public:
    explicit CTunnelRelay(int tunnelFd);
    CTunnelRelay(const CTunnelRelay&) = delete;
    CTunnelRelay& operator=(const CTunnelRelay&) = delete;

    // Starts listening for curl. False (errno set) when the system refuses.
    bool Listen();
    // The abstract name, without its leading NUL.
    const std::string& Name() const { return name_; }

    // Appends the descriptors the relay waits for, and for what, to `waits`.
    void AddWaits(std::vector<curl_waitfd>& waits) const;
    // Accepts curl's connection and moves whatever can move now. Never blocks.
    void Pump();

    static constexpr size_t kBufferBytes = 16384;

private:
    // Bytes read from one side, not yet written to the other.
    struct Pipe {
        char data[kBufferBytes];
        size_t begin = 0;
        size_t end = 0;
        bool readDone = false;  // the source ended (or failed)
        bool shut = false;      // the end was passed on to the destination

        bool HasRoom() const { return end < kBufferBytes || begin > 0; }
        bool Pending() const { return begin < end; }
    };
    // Moves bytes from `from` through `pipe` to `to`. True when anything changed.
    bool Flow(int from, int to, Pipe& pipe);
    void Accept();
    void Break();

    platform::UniqueFd tunnel_;
    platform::UniqueFd listener_;
    platform::UniqueFd client_;
    std::string name_;
    Pipe up_;    // curl -> tunnel
    Pipe down_;  // tunnel -> curl
    bool broken_ = false;
};

}  // namespace judges
