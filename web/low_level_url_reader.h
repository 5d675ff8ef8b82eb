#pragma once

#include <string>

// Speaks HTTP/1.0 over a raw socket to a server of the caller's choice (an HTTP proxy under
// test): sends the request exactly as given, reads until the peer closes, returns the body.
//
// Keeps no state; every call has its own socket, so instances may be used on any thread.
class CLowLevelURLReader {
public:
    // Room for the reply and its terminator; longer replies are cut without a message.
    static constexpr unsigned kReplyCapacity = 25600;

    // The text after the first empty line of the reply, or the whole reply when it has none.
    // `timeoutMs` bounds the connect and every wait for a byte; 0 waits as long as the system
    // lets it. Throws the error number of the failed step as int: the resolver's code, or errno.
    std::string ReadURL(const std::string& host, int port, const std::string& request,
                        int timeoutMs);
};
