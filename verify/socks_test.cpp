/*
 * Tests a SOCKS4 or SOCKS5 proxy by having it open a tunnel to the validation service and running
 * the validation exchange over that tunnel. The tests meet in TestThroughTunnel, which resolves
 * the target, lets OpenTunnel connect and shake hands, then passes the same socket to Validate.
 * OpenSocksTunnel stops after the handshake and gives the open socket to its caller. A handshake
 * must consume exactly the proxy's reply, since the next byte on the socket already belongs to the
 * tunnelled stream.
 */
#include "verify/socks_test.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"
#include "shell/tracer.h"
#include "verify/check_settings.h"
#include "verify/socket_primitives.h"

namespace {

// The longest reply of either handshake: SOCKS5 with a bound domain name of 255 bytes.
constexpr size_t kLongestReply = 4 + 1 + 255 + 2;
constexpr std::array<char, 3> kSocks5MethodRequest{5, 1, 0};  // version, one method, no auth

// The tunnel's far end, looked up at every test.
struct Target {
    uint32_t address;  // network order
    uint16_t port;     // host order
};

// The name is resolved on this computer, not by the proxy, because both CONNECT requests built
// below carry a plain IPv4 address.
Target ContentTarget() {
    return {get_host_addr(CheckContentHost().c_str()), static_cast<uint16_t>(CheckContentPort())};
}

// The proxy's address and port as the trace lines name them.
struct ProxyName {
    explicit ProxyName(const sockaddr_in& proxy) : port(ntohs(proxy.sin_port)) {
        ::inet_ntop(AF_INET, &proxy.sin_addr, text, sizeof text);
    }
    char text[INET_ADDRSTRLEN] = {};
    int port;
};

bool Send(int socket, const char* data, int length, const ProxyName& proxy) {
    if (write_n_bytes(socket, data, length) == length)
        return true;
    Trace(TRACE_DETAIL, "It seems %s:%d tcp remote side closed on write attempt .... %s , errno=%d",
          proxy.text, proxy.port, std::strerror(errno), errno);
    return false;
}

// Connects to the proxy; -1 after the "Can't connect" line.
platform::UniqueFd Connect(const sockaddr_in& endpoint, const ProxyName& proxy) {
    platform::UniqueFd socket(connect_socket(endpoint));
    if (!socket)
        Trace(TRACE_DETAIL, "Can't connect to %s:%d : %s , errno=%d", proxy.text, proxy.port,
              std::strerror(errno), errno);
    return socket;
}

// The validation exchange through the tunnel just granted.
bool Validate(int socket, int version, const ProxyName& proxy, const ValidationRules& rules,
              std::string& countryName, std::string& countryCode) {
    Trace(TRACE_DETAIL, "Server accepted to set tunnel");
    // Both strings may be filled even when this fails, because the reply's fields are stored
    // before its token, address and country are judged.
    if (!is_valid_content(socket, rules, countryName, countryCode)) {
        Trace(TRACE_DETAIL, "Failed to validate tunnel ...");
        return false;
    }
    Trace(TRACE_DETAIL, "VALIDATED %s:%d  as Socks%d proxy server", proxy.text, proxy.port,
          version);
    Trace(TRACE_DETAIL, "socks%d %s %d\n", version, proxy.text, proxy.port);
    return true;
}

}  // namespace

// Port first, then address: bytes 2-3 and 4-7, with the NUL of the user id as byte 8. Port 8080
// (0x1F90) is stored as 0x1F, 0x90. The address is already in network order, so converting it
// again would reverse it on a little-endian machine.
std::array<char, 9> BuildSocks4Connect(uint32_t address, uint16_t port) {
    std::array<char, 9> request{4, 1};
    const uint16_t networkPort = htons(port);
    std::memcpy(&request[2], &networkPort, 2);
    std::memcpy(&request[4], &address, 4);
    request[8] = 0;  // empty user id
    return request;
}

// Here the address (bytes 4-7) comes before the port (bytes 8-9), the reverse of SOCKS4. No
// terminator follows, so the request is 10 bytes.
std::array<char, 10> BuildSocks5Connect(uint32_t address, uint16_t port) {
    std::array<char, 10> request{5, 1, 0, 1};
    std::memcpy(&request[4], &address, 4);
    const uint16_t networkPort = htons(port);
    std::memcpy(&request[8], &networkPort, 2);
    return request;
}

// Can also be called with 90: Socks4Handshake refuses a reply whose first byte is not 0 whatever
// its code, and that case gets the default text.
const char* Socks4RefusalText(unsigned char code) {
    switch (code) {
        case 91:
            return "request rejected or failed";
        case 92:
            return "request rejected becasue SOCKS server cannot connect to identd on the client";
        case 93:
            return "request rejected because the client program and identd report different "
                   "user-ids";
        default:
            return "Server denied to set up tunnel - for unknown reason";
    }
}

int Socks5BoundAddressLength(unsigned char type) {
    switch (type) {
        case 1:
            return 4;
        case 4:
            return 16;
        case 3:
            return 0;
        default:
            return -1;
    }
}

namespace {

//   SOCKS4 request:  VN=4 | CD=1 | DSTPORT(2) | DSTIP(4) | USERID "" NUL
//   SOCKS4 reply:    VN=0 | CD (90 granted, 91-93 refused) | 6 bytes ignored
bool Socks4Handshake(int socket, const Target& target, const ProxyName& proxy) {
    const auto request = BuildSocks4Connect(target.address, target.port);
    if (!Send(socket, request.data(), static_cast<int>(request.size()), proxy))
        return false;
    Trace(TRACE_DETAIL, "Trying to set up  tunnel via %s:%d tcp, Socks4 command sent", proxy.text,
          proxy.port);

    std::array<char, kLongestReply> reply{};
    // Exactly 8 bytes, although the buffer is larger: a ninth byte would be the start of the
    // tunnelled stream, which the validation exchange must see.
    if (read_n_bytes(socket, reply.data(), 8) != 8) {
        Trace(TRACE_DETAIL,
              "Bad response from %s:%d tcp, server closed or timeout hit.... %s , errno=%d",
              proxy.text, proxy.port, std::strerror(errno), errno);
        return false;
    }
    const auto code = static_cast<unsigned char>(reply[1]);
    if (reply[0] != 0 || code != 90) {
        Trace(TRACE_DETAIL, "%s", Socks4RefusalText(code));
        return false;
    }
    return true;
}

//   method request:  VER=5 | NMETHODS=1 | METHOD=0      reply: VER | METHOD (must be 0)
//   CONNECT:         VER=5 | CMD=1 | RSV=0 | ATYP=1 | DSTIP(4) | DSTPORT(2)
//   reply:           VER=5 | REP=0 | RSV | ATYP | BND.ADDR (4, 16, or 1+len) | BND.PORT(2)
bool Socks5Handshake(int socket, const Target& target, const ProxyName& proxy) {
    const auto closedOrTimedOut = [&] {
        Trace(TRACE_DETAIL, "It seems %s:%d tcp server closed or timeout hit.... %s , errno=%d",
              proxy.text, proxy.port, std::strerror(errno), errno);
        return false;
    };
    const auto badConnectReply = [&] {
        Trace(TRACE_DETAIL, "Bad response from %s:%d tcp, for Socks5 'connect' command ....",
              proxy.text, proxy.port);
        return false;
    };

    if (!Send(socket, kSocks5MethodRequest.data(), 3, proxy))
        return false;
    Trace(TRACE_DETAIL, "Trying to set up  tunnel via %s:%d tcp, Socks5 'method' command sent",
          proxy.text, proxy.port);
    std::array<char, kLongestReply> reply{};
    // The method reply has to be read before the CONNECT reply; its two bytes would otherwise be
    // taken for the start of that one.
    if (read_n_bytes(socket, reply.data(), 2) != 2)
        return closedOrTimedOut();
    // Only method 0 was offered, so any other value, such as 255 for "none acceptable", ends the
    // handshake.
    if (reply[1] != 0) {
        Trace(TRACE_DETAIL, "Bad response from %s:%d tcp, for Socks5 'method' command ....",
              proxy.text, proxy.port);
        return false;
    }

    const auto request = BuildSocks5Connect(target.address, target.port);
    if (!Send(socket, request.data(), static_cast<int>(request.size()), proxy))
        return false;
    Trace(TRACE_DETAIL,
          "..... Trying to set up  tunnel via %s:%d tcp, Socks5 'connect' command sent", proxy.text,
          proxy.port);
    // The reply's length depends on the address type in its fourth byte, so it is read in steps: 4
    // fixed bytes, a length byte for a domain name, then the rest.
    if (read_n_bytes(socket, reply.data(), 4) != 4) {
        Trace(TRACE_DETAIL,
              "Bad response from %s:%d tcp server closed or timeout hit.... %s , errno=%d",
              proxy.text, proxy.port, std::strerror(errno), errno);
        return false;
    }
    if (reply[0] != 5 || reply[1] != 0)
        return badConnectReply();
    int addressLength = Socks5BoundAddressLength(static_cast<unsigned char>(reply[3]));
    // With an unknown type the length of what follows is unknown too, so the start of the
    // tunnelled stream could not be found.
    if (addressLength < 0)
        return badConnectReply();
    size_t boundAt = 4;
    if (addressLength == 0) {
        if (read_n_bytes(socket, reply.data() + boundAt, 1) != 1)
            return closedOrTimedOut();
        // The unsigned cast keeps a length of 200 from becoming -56, and boundAt moves past the
        // length byte. An 11-byte name leaves 11 + 2 = 13 bytes to read from offset 5; the
        // largest, 255, ends at 5 + 257 = 262, exactly kLongestReply. An IPv4 reply skips this
        // branch and reads 6 bytes from offset 4.
        addressLength = static_cast<unsigned char>(reply[boundAt++]);
    }
    // The bound address and port tell us nothing we need; they are read to empty the line.
    if (read_n_bytes(socket, reply.data() + boundAt, static_cast<unsigned>(addressLength) + 2) !=
        addressLength + 2)
        return closedOrTimedOut();
    return true;
}

// Connects to the proxy and asks it for a tunnel to `target`: the open tunnel, or an invalid
// descriptor after the line that says why.
platform::UniqueFd OpenTunnel(const sockaddr_in& endpoint, int version, const Target& target) {
    const ProxyName proxy(endpoint);
    Trace(TRACE_DETAIL, "Socks%d proxy test STARTED against %s:%d tcp", version, proxy.text,
          proxy.port);
    platform::UniqueFd socket = Connect(endpoint, proxy);
    if (!socket)
        return socket;
    const bool granted = version == 4 ? Socks4Handshake(socket.get(), target, proxy)
                                      : Socks5Handshake(socket.get(), target, proxy);
    // Closes the connection after a failed handshake, so an invalid descriptor is the one failure
    // sign for callers.
    if (!granted)
        socket.reset();
    return socket;
}

bool TestThroughTunnel(const sockaddr_in& endpoint, int version, const ValidationRules& rules,
                       std::string& countryName, std::string& countryCode) {
    // The target is looked up before OpenTunnel starts, hence before its STARTED line. The socket
    // is closed when this function returns, after the exchange has ended.
    const platform::UniqueFd socket = OpenTunnel(endpoint, version, ContentTarget());
    if (!socket)
        return false;
    return Validate(socket.get(), version, ProxyName(endpoint), rules, countryName, countryCode);
}

}  // namespace

bool test_socks4(const sockaddr_in& endpoint, const ValidationRules& rules,
                 std::string& countryName, std::string& countryCode) {
    return TestThroughTunnel(endpoint, 4, rules, countryName, countryCode);
}

bool test_socks5(const sockaddr_in& endpoint, const ValidationRules& rules,
                 std::string& countryName, std::string& countryCode) {
    return TestThroughTunnel(endpoint, 5, rules, countryName, countryCode);
}

int OpenSocksTunnel(const sockaddr_in& proxy, int type, uint32_t targetAddress,
                    uint16_t targetPort) {
    // Checked here because OpenTunnel treats every version but 4 as SOCKS5, so a type of 7 would
    // run that handshake.
    if (type != 4 && type != 5)
        return -1;
    return OpenTunnel(proxy, type, {targetAddress, targetPort}).release();
}

bool test_socks_proxy(const char* address, uint16_t port, int type, const ValidationRules& rules,
                      std::string& countryName, std::string& countryCode) {
    in_addr parsed{};
    const uint32_t proxyAddress =
        ::inet_pton(AF_INET, address, &parsed) == 1 ? parsed.s_addr : kInvalidAddress;
    const sockaddr_in endpoint = MakeEndpoint(proxyAddress, port);
    // Stays false for an unknown type: no connection is made, yet the FINISHED line is still
    // written.
    bool result = false;
    if (type == 4)
        result = test_socks4(endpoint, rules, countryName, countryCode);
    else if (type == 5)
        result = test_socks5(endpoint, rules, countryName, countryCode);
    Trace(TRACE_DETAIL, "Socks%d proxy test FINISHED against %s:%d tcp, result - %d", type, address,
          port, result ? 1 : 0);
    return result;
}
