// The client side of a SOCKS4/4a/5 CONNECT against a proxy that answers with the input: the
// bytes wait in a socket pair, the peer's end closed behind them, so every run ends at once.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "socksifier/common/monotonic_clock.h"
#include "socksifier/socks/socks_handshake.h"

namespace {

struct Seen {
    std::string_view peer;  // what the proxy sends
    size_t received = 0;
    size_t sent = 0;
};

void Traffic(void* context, int sent, const uint8_t* bytes, size_t length) {
    Seen& seen = *static_cast<Seen*>(context);
    if (sent) {
        seen.sent += length;
        return;
    }
    // The handshake reads the proxy's bytes in order, never more than there are.
    FUZZ_CHECK(seen.received + length <= seen.peer.size());
    FUZZ_CHECK(std::memcmp(bytes, seen.peer.data() + seen.received, length) == 0);
    seen.received += length;
}

vs_socks_target Target(uint8_t selector) {
    vs_socks_target target{};
    target.port = 8080;
    switch (selector % 3) {
        case 0:
            target.kind = VS_TARGET_IPV4;
            std::memcpy(target.address, "\xc0\x00\x02\x07", 4);
            break;
        case 1:
            target.kind = VS_TARGET_IPV6;
            std::memcpy(target.address, "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16);
            break;
        default:
            target.kind = VS_TARGET_NAME;
            std::strcpy(target.name, "judge.example");
            break;
    }
    return target;
}

}  // namespace

// The first byte picks the version (odd: 5, even: 4) and the target; the rest is the proxy's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int version = data[0] & 1 ? 5 : 4;
    const vs_socks_target target = Target(static_cast<uint8_t>(data[0] >> 1));
    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    // The socket buffer holds far more than any reply; what does not fit is never read.
    Seen seen;
    const ssize_t written = ::send(pair[1], data + 1, size - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    seen.peer = std::string_view(reinterpret_cast<const char*>(data + 1),
                                 written > 0 ? static_cast<size_t>(written) : 0);
    FUZZ_CHECK(::shutdown(pair[1], SHUT_WR) == 0);

    vs_handshake_result result{};
    errno = 1234;
    const int error = vs_socks_handshake(pair[0], version, &target, vs_monotonic_ms() + 60000,
                                         Traffic, &seen, &result);
    FUZZ_CHECK(errno == 1234);
    FUZZ_CHECK(result.stage != nullptr);
    if (error == 0) {
        FUZZ_CHECK(std::strcmp(result.stage, "done") == 0);
        FUZZ_CHECK(version == 5 || target.kind != VS_TARGET_IPV6);
    } else {
        // Refused, unreachable, or closed early. A time-out only as the proxy's own word (TTL
        // expired): the bytes were all there, so the deadline never passes.
        FUZZ_CHECK(error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH ||
                   (error == ETIMEDOUT && version == 5 && result.code == 6));
    }
    // Whatever the proxy sent behind its replies stays in the socket for the application.
    char rest[4096];
    size_t left = 0;
    for (;;) {
        const ssize_t got = ::recv(pair[0], rest, sizeof rest, MSG_DONTWAIT);
        if (got <= 0)
            break;
        left += static_cast<size_t>(got);
    }
    FUZZ_CHECK(seen.received + left == seen.peer.size());
    FUZZ_CHECK(seen.sent <= VS_SOCKS_REQUEST_MAX + 3);
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
