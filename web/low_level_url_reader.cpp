#include "web/low_level_url_reader.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/unique_fd.h"
#include "shell/tracer.h"
#include "verify/socket_primitives.h"

std::string CLowLevelURLReader::ReadURL(const std::string& host, int port,
                                        const std::string& request, int timeoutMs) {
    Trace(TRACE_DETAIL, "CLowLevelURLReader::ReadURL");

    uint32_t address = 0;
    if (const int error = ResolveIPv4(host.c_str(), address); error != 0) {
        Trace(TRACE_ERROR, "gethostbyname failed - %d", error);
        throw error;
    }
    const in_addr hostAddress{address};
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &hostAddress, dotted, sizeof dotted);
    Trace(TRACE_INFO, "IP address of host: %s\n", dotted);

    platform::UniqueFd socket(
        connect_socket_with_timeout(MakeEndpoint(address, static_cast<uint16_t>(port)), timeoutMs));
    if (!socket) {
        const int error = errno;
        Trace(TRACE_ERROR, "connect_socket failed - %d", error);
        throw error;
    }

    const int length = static_cast<int>(request.size());
    if (write_n_bytes(socket.get(), request.data(), length) != length) {
        const int error = errno;
        Trace(TRACE_DETAIL, "write_n_bytes failed - %d", error);
        throw error;
    }

    // Not zeroed: the reader terminates what it stored.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kReplyCapacity);
    read_until_close(socket.get(), buffer.get(), kReplyCapacity);
    // Taken as text: a NUL byte from the peer ends the reply, as it ends the traced line.
    const std::string reply(buffer.get());
    Trace(TRACE_INFO, "done - %s", reply.c_str());
    socket.reset();

    // The status line is the caller's business; only the head is dropped here.
    const size_t headEnd = reply.find("\r\n\r\n");
    return headEnd == std::string::npos ? reply : reply.substr(headEnd + 4);
}
