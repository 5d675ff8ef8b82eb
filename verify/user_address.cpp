#include "verify/user_address.h"

#include <cerrno>

#include "platform/unique_fd.h"
#include "shell/tracer.h"
#include "verify/check_settings.h"
#include "verify/check_token.h"
#include "verify/exchange_limits.h"
#include "verify/socket_primitives.h"
#include "verify/validation_exchange.h"

bool AskUserAddress(std::string& address, const platform::CCancelSignal* cancel) {
    const CExchangeScope scope(ExchangeClock::now() + CheckTimeLimit(CheckNetworkTimeoutMs()),
                               cancel);
    const std::string host = CheckContentHost();
    const auto port = static_cast<uint16_t>(CheckContentPort());
    const uint32_t hostAddress = get_host_addr(host.c_str());
    if (hostAddress == kInvalidAddress) {
        Trace(TRACE_WARNING, "AskUserAddress: cannot resolve %s", host.c_str());
        return false;
    }
    const platform::UniqueFd socket(connect_socket(MakeEndpoint(hostAddress, port)));
    if (!socket) {
        Trace(TRACE_WARNING, "AskUserAddress: cannot connect to %s:%d - %d", host.c_str(), port,
              errno);
        return false;
    }
    const std::string token = NewCheckToken();
    const auto reply = token.empty() ? nullptr : ExchangeValidationRequest(socket.get(), token);
    if (!reply) {
        Trace(TRACE_WARNING, "AskUserAddress: cannot send the request - %d", errno);
        return false;
    }

    std::string ip;
    int status = 0;
    if (!parse_validation_reply(reply.get(), ip, nullptr, nullptr, status) || status != 1 ||
        ip.empty() || !ReplyCarriesToken(reply.get(), token)) {
        Trace(TRACE_WARNING, "AskUserAddress: the validation service gave no usable answer");
        return false;
    }
    address = ip;
    Trace(TRACE_INFO, "AskUserAddress: the validation service sees this computer as %s",
          address.c_str());
    return true;
}
