/*
 * Asks the validation service directly which address this computer is seen at. AskOwnJudge opens
 * the settings and limit scopes, resolves, connects, sends a fresh token, cuts the HTTP headers
 * off with ReplyBody and has the answer line judged. A step that fails ends the call through
 * Failed, which traces the reason and returns an answer with ok still false.
 */
#include "verify/user_address.h"

#include <cerrno>

#include "judges/judge_finding.h"
#include "judges/judge_reply.h"
#include "platform/unique_fd.h"
#include "shell/tracer.h"
#include "verify/check_token.h"
#include "verify/exchange_limits.h"
#include "verify/socket_primitives.h"
#include "verify/validation_exchange.h"

namespace {

OwnJudgeAnswer Failed(std::string reason) {
    // Traced first, because the string's content cannot be relied on after the move below.
    Trace(TRACE_WARNING, "AskUserAddress: %s", reason.c_str());
    OwnJudgeAnswer answer;
    answer.reason = std::move(reason);
    return answer;
}

}  // namespace

std::string_view ReplyBody(std::string_view reply) {
    const size_t crlf = reply.find("\r\n\r\n");
    const size_t lf = reply.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos)
        return reply;
    // The earlier empty line wins, so a "\n\n" inside the body is kept: in "HTTP/1.1 200
    // OK\r\n\r\nA\n\nB" the offsets are 15 and 20, and the body is "A\n\nB".
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf))
        return reply.substr(crlf + 4);
    return reply.substr(lf + 2);
}

OwnJudgeAnswer AskOwnJudge(const CheckSettings& settings, const platform::CCancelSignal* cancel) {
    const CCheckSettingsScope scope(&settings);
    // One deadline covers the whole exchange, so connect, send and read cannot each use up a full
    // time-out.
    const CExchangeScope limits(ExchangeClock::now() + CheckTimeLimit(settings.networkTimeoutMs),
                                cancel);
    const std::string& host = settings.contentHost;
    const auto port = static_cast<uint16_t>(settings.contentPort);
    const uint32_t hostAddress = get_host_addr(host.c_str());
    if (hostAddress == kInvalidAddress)
        return Failed("cannot resolve " + host);
    const platform::UniqueFd socket(connect_socket(MakeEndpoint(hostAddress, port)));
    if (!socket)
        return Failed("cannot connect to " + host + ":" + std::to_string(port) + " - " +
                      std::to_string(errno));
    const std::string token = NewCheckToken();
    // Without a token the answer could not be tied to this request, so nothing is sent.
    const auto reply = token.empty() ? nullptr : ExchangeValidationRequest(socket.get(), token);
    if (!reply)
        return Failed("cannot send the request - " + std::to_string(errno));

    judges::JudgeView view = judges::ParseJudgeReply(ReplyBody(reply.get()));
    if (view.kind != judges::ReplyKind::kAnswerLine || view.answer.status != 1)
        return Failed("the validation service gave no usable answer");
    const judges::Finding finding =
        judges::JudgeFinding(view, {.token = token, .judgePublicKey = settings.judgePublicKey});
    if (finding.outcome != judges::Finding::Outcome::kJudged || finding.exitAddress.empty())
        return Failed("the validation service gave no usable answer (" +
                      (finding.reason.empty() ? std::string("no address") : finding.reason) + ")");
    OwnJudgeAnswer answer;
    answer.ok = true;
    answer.address = finding.exitAddress;
    answer.verified = finding.verified;
    Trace(TRACE_INFO, "AskUserAddress: the validation service sees this computer as %s",
          answer.address.c_str());
    return answer;
}
