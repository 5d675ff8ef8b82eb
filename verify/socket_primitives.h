#pragma once

#include <netinet/in.h>

#include <cstdint>

// Blocking IPv4 TCP operations with time-outs, on which every proxy test rests. None throws:
// each failure is a result of -1 (or the failing send's result) plus one trace record, and the
// error code (errno) of the failed step stays in errno for the caller.
//
// Inside a CExchangeScope (verify/exchange_limits.h) every wait also ends at the scope's
// deadline (errno ETIMEDOUT, 110) and when its cancel signal is raised (ECANCELED, 125), and
// the connect is bounded by the deadline even when the time-out is 0.
//
// Threading: any thread, each on its own socket.

// The address that marks a failed resolution (also 255.255.255.255).
inline constexpr uint32_t kInvalidAddress = 0xFFFFFFFFu;

// First IPv4 address of `host` (a name or a dotted address) in network byte order, or
// kInvalidAddress.
uint32_t get_host_addr(const char* host);

// A socket connected to `endpoint`, with the receive time-out of the `NetworkTimeout` setting
// (milliseconds, 0 = none); the connect itself waits at most as long. -1 on failure, with no
// socket left open. The caller closes the socket.
int connect_socket(const sockaddr_in& endpoint);

// The same with an explicit receive time-out. With `timeoutMs` 0 no time-out is set at all and
// the connect waits as long as the system lets it.
int connect_socket_with_timeout(const sockaddr_in& endpoint, int timeoutMs);

// Reads exactly `count` bytes and nothing beyond them: what follows stays in the socket for the
// next reader. Each receive takes as many of the missing bytes as have arrived; the time-out
// bounds each wait for more. Returns `count`, or -1 when the peer closed, the time-out expired
// or an error came (the bytes read so far stay in `buffer`).
int read_n_bytes(int socket, char* buffer, unsigned count);

// Sends all `length` bytes. Returns `length`, or the failing send's result (0 or -1).
int write_n_bytes(int socket, const char* data, int length);

// Reads until the peer closes, the time-out expires or `capacity` - 1 bytes are stored, then
// stores a terminating NUL; nothing beyond those bytes is consumed. Returns the number of bytes
// stored plus one. Only the stored bytes and the NUL are written: the rest of `buffer` may be
// left uninitialised.
unsigned read_until_close(int socket, char* buffer, unsigned capacity);

// The IPv4 endpoint for a network-order address and a port.
sockaddr_in MakeEndpoint(uint32_t address, uint16_t port);

// Resolves `host` to its first IPv4 address (network order). Returns 0, or the resolver's
// error code (errno for system errors).
int ResolveIPv4(const char* host, uint32_t& address);
