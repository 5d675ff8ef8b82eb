#include "verify/proxy_check.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>

#include "judges/judge_client.h"
#include "judges/judge_finding.h"
#include "judges/judge_pool.h"
#include "judges/judge_reply.h"
#include "platform/unique_fd.h"
#include "shell/text_template.h"
#include "shell/tracer.h"
#include "verify/check_settings.h"
#include "verify/country_list.h"
#include "verify/exchange_limits.h"
#include "verify/exit_country.h"
#include "verify/socket_primitives.h"
#include "verify/socks_test.h"
#include "web/low_level_url_reader.h"

namespace {

using judges::Finding;

bool CheckHttpProxy(const char* host, int port, const ValidationRules& rules, int timeoutMs,
                    std::string& country) {
    const std::string request = FillTemplate(CheckRequestFormat(), rules.sk);
    std::string body;
    try {
        body = CLowLevelURLReader().ReadURL(host, port, request, timeoutMs);
    } catch (int error) {
        Trace(TRACE_INFO, "CheckProxy(HTTP): HTTP error: %d", error);
        return false;
    }
    std::string ip, code, name;
    int status = 0;
    if (!parse_validation_reply(body.c_str(), ip, &code, &name, status))
        return false;
    Trace(TRACE_INFO, "CheckProxy(HTTP): proxy response: IP=%s, code=%s, name=%s, status=%d",
          ip.c_str(), code.c_str(), name.c_str(), status);
    if (status != 1)
        return false;
    if (!IsTrustedAnswer(body.c_str(), ip, rules, "CheckProxy(HTTP)"))
        return false;
    if (!is_country_accepted(code, rules.filter)) {
        Trace(TRACE_INFO, "country not accespted by filter, skipping");
        return false;
    }
    if (rules.finding) {
        // The same proof as through a tunnel: what the answer line in the body says.
        static const std::vector<judging::IpAddress> kNone;
        *rules.finding = judges::JudgeFinding(
            judges::ParseJudgeReply(body),
            {.token = rules.sk,
             .own = rules.pool ? &rules.pool->OwnAddresses() : &kNone,
             .judgePublicKey = CurrentCheckSettings().judgePublicKey});
        if (rules.finding->outcome != Finding::Outcome::kJudged) {
            Trace(TRACE_INFO, "CheckProxy(HTTP): %s, skipping it", rules.finding->reason.c_str());
            return false;
        }
    }
    country = countryList.FindName(code);
    return true;
}

// The own validation service (ContentHost), through its own exchange: SOCKS tunnel tests, or
// the HTTP proxy asked for the validation page.
bool CheckWithOwnService(const char* host, int port, int type, const ValidationRules& rules,
                         int timeoutMs, std::string& country) {
    if (type == 1)
        return CheckHttpProxy(host, port, rules, timeoutMs, country);
    std::string name, code;
    const bool result =
        test_socks_proxy(host, static_cast<uint16_t>(port), type, rules, name, code);
    country = countryList.FindName(code);
    return result;
}

// "ADDR:PORT", with brackets around an IPv6 address.
std::string ProxyAuthority(const char* host, int port) {
    const std::string text(host);
    return (text.find(':') != std::string::npos ? "[" + text + "]" : text) + ":" +
           std::to_string(port);
}

// A judge of the pool named by URL: the SOCKS tunnel (ours) or the HTTP proxy carries a request
// that libcurl makes, over TLS where the judge speaks HTTPS.
bool CheckWithUrlJudge(const char* host, int port, int type, const judges::LiveJudge& judge,
                       const ValidationRules& rules, const CheckSettings& settings,
                       Finding& finding, bool& judgeFault) {
    const CExchangeScope* scope = CExchangeScope::Current();
    judges::JudgeFetch fetch;
    fetch.url = FillTemplate(judge.target.urlTemplate, rules.sk);
    fetch.deadline = scope->Deadline();
    fetch.cancel = scope->Cancel();
    fetch.judgeAddress = judge.ipv4Text;
    if (type == 1) {
        fetch.httpProxy = ProxyAuthority(host, port);
    } else {
        in_addr parsed{};
        const uint32_t proxyAddress =
            ::inet_pton(AF_INET, host, &parsed) == 1 ? parsed.s_addr : kInvalidAddress;
        fetch.tunnelFd = OpenSocksTunnel(MakeEndpoint(proxyAddress, static_cast<uint16_t>(port)),
                                         type, judge.ipv4, judge.target.port);
        if (fetch.tunnelFd < 0) {
            Trace(TRACE_DETAIL, "Socks%d proxy test FINISHED against %s:%d tcp, result - 0", type,
                  host, port);
            return false;
        }
        Trace(TRACE_DETAIL, "Server accepted to set tunnel");
    }
    const judges::JudgeAnswer answer = judges::FetchJudge(fetch);
    if (answer.curlCode != 0) {
        Trace(TRACE_INFO, "CheckProxy: %s : %d - no answer from judge %s (%s)", host, port,
              judge.target.Describe().c_str(), answer.error.c_str());
        return false;
    }
    const judges::JudgeView view = judges::ParseJudgeReply(answer.body);
    // Through a SOCKS tunnel, or over TLS, the reply is the judge's own: a wrong one is its
    // fault. An HTTP proxy often answers with a page of its own.
    const bool judgeWrote = answer.tls || type != 1;
    if (answer.httpStatus != 200) {
        Trace(TRACE_INFO, "CheckProxy: %s : %d - judge %s answered HTTP %ld", host, port,
              judge.target.Describe().c_str(), answer.httpStatus);
        judgeFault = judgeWrote;
        return false;
    }
    static const std::vector<judging::IpAddress> kNone;
    finding = judges::JudgeFinding(
        view, {.token = rules.sk,
               .own = rules.pool ? &rules.pool->OwnAddresses() : &kNone,
               .tls = answer.tls,
               .judgePublicKey = settings.judgePublicKey,
               .judgeHeaders = &judge.ownHeaders});
    if (finding.outcome == Finding::Outcome::kJudged)
        return true;
    Trace(TRACE_INFO, "CheckProxy: %s : %d - judge %s: %s, skipping it", host, port,
          judge.target.Describe().c_str(), finding.reason.c_str());
    judgeFault = judgeWrote && finding.outcome == Finding::Outcome::kNoAnswer;
    return false;
}

int ToCheckLevel(judging::AnonymityLevel level) {
    switch (level) {
        case judging::AnonymityLevel::kTransparent:
            return CHECK_LEVEL_TRANSPARENT;
        case judging::AnonymityLevel::kAnonymous:
            return CHECK_LEVEL_ANONYMOUS;
        case judging::AnonymityLevel::kElite:
            return CHECK_LEVEL_ELITE;
    }
    return CHECK_LEVEL_UNKNOWN;
}

// What every judged check must also pass: the minimum level, the verified rule and the
// country filter. Fills `verdict` and `country` when it passes.
bool AcceptFinding(const char* host, int port, int type, const Finding& finding,
                   const ValidationRules& rules, const CheckSettings& settings,
                   CheckVerdict& verdict, std::string& country) {
    verdict.level = ToCheckLevel(finding.level);
    verdict.exitAddress = finding.exitAddress;
    // An HTTP proxy shows its headers only to plain-HTTP requests: its level is proven only by
    // what the own judge signed.
    verdict.verified = type == 1 ? finding.signedByJudge : finding.verified;
    verdict.countryCode = !finding.countryCode.empty()
                              ? finding.countryCode
                              : ExitCountryCode(finding.exitAddress, settings.geoipFile,
                                                settings.geoip6File);
    if (verdict.level < settings.minimumLevel) {
        Trace(TRACE_INFO, "CheckProxy: %s : %d (type: %d) is %s, below the minimum level %s", host,
              port, type, CheckLevelName(verdict.level), CheckLevelName(settings.minimumLevel));
        return false;
    }
    if (settings.refuseUnverified && !verdict.verified) {
        Trace(TRACE_INFO,
              "CheckProxy: %s : %d (type: %d) - the verdict is unverified (neither HTTPS nor "
              "signed), and unverified verdicts are refused",
              host, port, type);
        return false;
    }
    // Named also when the filter refuses it, so that the refusal can say which country it was.
    country = countryList.FindName(verdict.countryCode);
    if (!is_country_accepted(verdict.countryCode, rules.filter)) {
        Trace(TRACE_INFO, "country not accespted by filter, skipping");
        return false;
    }
    return true;
}

bool CheckWithPool(const char* host, int port, int type, const ValidationRules& rules,
                   int timeoutMs, std::string& country, CheckVerdict& verdict) {
    judges::CJudgePool& pool = *rules.pool;
    const judges::LiveJudge* judge =
        pool.Next(type == 1 ? judges::CJudgePool::Need::kSeesHeaders
                            : judges::CJudgePool::Need::kTunnel);
    // Without a judge that sees its headers, an HTTP proxy is still checked over HTTPS
    // (CONNECT), where it can hide nothing but cannot be shown to add nothing either.
    if (!judge && type == 1)
        judge = pool.Next(judges::CJudgePool::Need::kAny);
    if (!judge) {
        Trace(TRACE_INFO, "CheckProxy: no judge left that can check a %s proxy",
              type == 1 ? "HTTP" : "SOCKS");
        return false;
    }
    const CheckSettings& settings = CurrentCheckSettings();
    Finding finding;
    bool judgeFault = false;
    bool answered;
    if (judge->target.ownExchange) {
        ValidationRules own = rules;
        own.finding = &finding;
        // As without a pool: the country the service reported, whatever the result.
        answered = CheckWithOwnService(host, port, type, own, timeoutMs, country);
    } else {
        answered =
            CheckWithUrlJudge(host, port, type, *judge, rules, settings, finding, judgeFault);
    }
    if (answered || judgeFault)
        pool.Report(judge, judgeFault);
    if (!answered)
        return false;
    verdict.judge = judge->target.Describe();
    const bool accepted =
        AcceptFinding(host, port, type, finding, rules, settings, verdict, country);
    if (type != 1 && !judge->target.ownExchange)
        Trace(TRACE_DETAIL, "Socks%d proxy test FINISHED against %s:%d tcp, result - %d", type,
              host, port, accepted ? 1 : 0);
    return accepted;
}

}  // namespace

bool CheckProxy(const char* host, int port, int type, const ValidationRules& rules,
                std::string& country, const platform::CCancelSignal* cancel,
                CheckVerdict* verdict) {
    Trace(TRACE_INFO, "CheckProxy: checking %s : %d (type: %d)", host, port, type);
    const int timeoutMs = CheckNetworkTimeoutMs();
    const auto limit = CheckTimeLimit(timeoutMs);
    const auto start = ExchangeClock::now();
    const CExchangeScope scope(start + limit, cancel);
    bool result;
    CheckVerdict learned;
    if (rules.pool) {
        result = CheckWithPool(host, port, type, rules, timeoutMs, country, learned);
    } else {
        result = CheckWithOwnService(host, port, type, rules, timeoutMs, country);
    }
    if (const int verdictCode = scope.Verdict(); !result && verdictCode == ETIMEDOUT)
        Trace(TRACE_INFO, "CheckProxy: %s : %d took longer than the %lld ms a check may take", host,
              port, static_cast<long long>(limit.count()));
    else if (!result && verdictCode == ECANCELED)
        Trace(TRACE_INFO, "CheckProxy: %s : %d - check cancelled", host, port);
    Trace(TRACE_INFO, "CheckProxy: finished checking %s : %d, %d (country: %s). Result: %d", host,
          port, type, country.c_str(), result ? 1 : 0);
    if (result && verdict) {
        learned.latencyMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ExchangeClock::now() - start)
                .count());
        *verdict = learned;
    }
    return result;
}
