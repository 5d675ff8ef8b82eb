#include "platform/numeric_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace platform {

bool IsNumericAddress(const std::string& text) {
    // inet_pton takes only the full dotted quad for IPv4, never "127.1" or octal forms, as the
    // socksifier's own check.
    in6_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace platform
