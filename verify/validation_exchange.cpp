#include "verify/validation_exchange.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "shell/installation.h"
#include "shell/text_template.h"
#include "shell/tracer.h"
#include "verify/check_settings.h"
#include "judges/judge_finding.h"
#include "judges/judge_pool.h"
#include "verify/user_address.h"
#include "verify/socket_primitives.h"

namespace {

bool Fail(bool trace, const char* message) {
    if (trace)
        Trace(TRACE_DETAIL, "%s", message);
    return false;
}

//   GUID ':' STATUS [ ':' IP ':' CC ':' NAME ':' [ TOKEN ':' ] ]
//   STATUS 0 (not anonymous) and 2 (service error) end the line; 1 brings the fields.
//   IP and NAME run to the next colon (UTF-8 never hides a ':' inside a character); CC is
//   exactly two characters. TOKEN, the check's `sk` echoed by the service, follows NAME's colon.
// `end` receives the offset just past NAME's colon of a status-1 answer; `trace` writes the
// reason of a failed parse.
bool ParseAnswer(std::string_view text, std::string& ip, std::string* countryCode,
                 std::string* countryName, int& status, size_t& end, bool trace) {
    const size_t guid = text.find(kValidationGuid);
    if (guid == std::string_view::npos)
        return Fail(trace, "invalid reply");
    size_t at = guid + std::strlen(kValidationGuid);
    if (at >= text.size() || text[at] != ':')
        return Fail(trace, "no colon after GUID");
    ++at;
    const char statusChar = at < text.size() ? text[at] : '\0';
    if (statusChar == '0' || statusChar == '2') {
        status = statusChar - '0';
        return true;
    }
    if (statusChar != '1') {
        status = -1;
        return false;
    }
    status = 1;
    ++at;
    if (at >= text.size() || text[at] != ':')
        return Fail(trace, "no colon after STATUS");
    ++at;
    const size_t ipEnd = text.find(':', at);
    if (ipEnd == std::string_view::npos)
        return Fail(trace, "no colon after IP");
    ip.assign(text.substr(at, ipEnd - at));
    at = ipEnd + 1;
    if (text.size() - at < 2)
        return Fail(trace, "country code is missing");
    if (at + 2 >= text.size() || text[at + 2] != ':')
        return Fail(trace, "no colon after country code");
    if (countryCode)
        countryCode->assign(text.substr(at, 2));
    at += 3;
    const size_t nameEnd = text.find(':', at);
    if (nameEnd == std::string_view::npos)
        return Fail(trace, "no colon after country name");
    if (countryName)
        countryName->assign(text.substr(at, nameEnd - at));
    end = nameEnd + 1;
    return true;
}

// What the answer line in the reply's body proves: its level, its exit, and whether it is
// verified (signed with the pinned key, which it must be when one is pinned). False, after a
// trace line, when the pinned key refuses it.
bool JudgeOwnAnswer(const char* reply, const ValidationRules& rules, judges::Finding& finding) {
    const CheckSettings& settings = CurrentCheckSettings();
    static const std::vector<judging::IpAddress> kNone;
    const auto* own = rules.pool ? &rules.pool->OwnAddresses() : &kNone;
    finding = judges::JudgeFinding(
        judges::ParseJudgeReply(ReplyBody(reply)),
        {.token = rules.sk, .own = own, .judgePublicKey = settings.judgePublicKey});
    if (finding.outcome == judges::Finding::Outcome::kJudged)
        return true;
    Trace(TRACE_INFO, "is_valid_content: %s, skipping it", finding.reason.c_str());
    return false;
}

}  // namespace

bool parse_validation_reply(const char* reply, std::string& ip, std::string* countryCode,
                            std::string* countryName, int& status) {
    size_t end = 0;
    return ParseAnswer(reply, ip, countryCode, countryName, status, end, true);
}

bool ReplyCarriesToken(const char* reply, const std::string& sk) {
    if (sk.empty())
        return true;
    const std::string_view text(reply);
    std::string ip;
    int status = 0;
    size_t end = 0;
    // Quietly: the caller has parsed this reply before and traced what was wrong.
    if (!ParseAnswer(text, ip, nullptr, nullptr, status, end, false) || status != 1)
        return false;
    return text.substr(end).starts_with(sk) && text.size() > end + sk.size() &&
           text[end + sk.size()] == ':';
}

bool IsTrustedAnswer(const char* reply, const std::string& ip, const ValidationRules& rules,
                     const char* who) {
    if (!ReplyCarriesToken(reply, rules.sk)) {
        Trace(TRACE_INFO, "%s: reply without this check's token, skipping it", who);
        return false;
    }
    if (!rules.userAddress.empty() && ip == rules.userAddress) {
        Trace(TRACE_INFO, "%s: proxy leaves from the user's own address (%s), skipping it", who,
              ip.c_str());
        return false;
    }
    return true;
}

std::unique_ptr<char[]> ExchangeValidationRequest(int socket, const std::string& sk) {
    const std::string request = FillTemplate(CheckRequestFormat(), sk);
    const int length = static_cast<int>(request.size());
    if (write_n_bytes(socket, request.data(), length) != length)
        return nullptr;
    // Not zeroed: the reader ends what it stored with a NUL, and nothing looks past it.
    auto reply = std::make_unique_for_overwrite<char[]>(kValidationReplySize);
    read_until_close(socket, reply.get(), kValidationReplySize);
    return reply;
}

bool is_country_accepted(const std::string& countryCode, const CountryFilter* filter) {
    if (!filter)
        return true;
    if (countryCode.empty())
        return false;
    for (const std::string& accepted : *filter) {
        if (accepted == countryCode)
            return true;
    }
    return false;
}

int is_valid_content(int socket, const ValidationRules& rules, std::string& countryName,
                     std::string& countryCode) {
    Trace(TRACE_DETAIL, "Trying to validate proxy channel ..");
    const auto reply = ExchangeValidationRequest(socket, rules.sk);
    if (!reply)
        return 0;

    std::string ip;
    int status = 0;
    if (!parse_validation_reply(reply.get(), ip, &countryCode, &countryName, status))
        return 0;
    if (status == 0) {
        Trace(TRACE_INFO, "is_valid_content: IP extracted, but proxy not anonymous, skipping it");
        return 0;
    }
    if (status == 2) {
        Trace(TRACE_INFO, "is_valid_content: valid content, but error '2' occured");
        return 0;
    }
    if (!IsTrustedAnswer(reply.get(), ip, rules, "is_valid_content"))
        return 0;
    if (!is_country_accepted(countryCode, rules.filter)) {
        Trace(TRACE_INFO,
              "is_valid_content: IP is good, but country not accepted, skipping it (%s)",
              countryCode.c_str());
        return 0;
    }
    if (rules.finding && !JudgeOwnAnswer(reply.get(), rules, *rules.finding))
        return 0;
    Trace(TRACE_INFO, "is_valid_content: everything looks good, proxy is OK");
    return 1;
}
