#include "verify/proxy_check.h"

#include <cerrno>
#include <cstdint>

#include "shell/text_template.h"
#include "shell/tracer.h"
#include "verify/check_settings.h"
#include "verify/country_list.h"
#include "verify/exchange_limits.h"
#include "verify/socks_test.h"
#include "web/low_level_url_reader.h"

namespace {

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
    country = countryList.FindName(code);
    return true;
}

}  // namespace

bool CheckProxy(const char* host, int port, int type, const ValidationRules& rules,
                std::string& country, const platform::CCancelSignal* cancel) {
    Trace(TRACE_INFO, "CheckProxy: checking %s : %d (type: %d)", host, port, type);
    const int timeoutMs = CheckNetworkTimeoutMs();
    const auto limit = CheckTimeLimit(timeoutMs);
    const CExchangeScope scope(ExchangeClock::now() + limit, cancel);
    bool result;
    if (type == 1) {
        result = CheckHttpProxy(host, port, rules, timeoutMs, country);
    } else {
        std::string name, code;
        result = test_socks_proxy(host, static_cast<uint16_t>(port), type, rules, name, code);
        country = countryList.FindName(code);
    }
    if (const int verdict = scope.Verdict(); !result && verdict == ETIMEDOUT)
        Trace(TRACE_INFO, "CheckProxy: %s : %d took longer than the %lld ms a check may take", host,
              port, static_cast<long long>(limit.count()));
    else if (!result && verdict == ECANCELED)
        Trace(TRACE_INFO, "CheckProxy: %s : %d - check cancelled", host, port);
    Trace(TRACE_INFO, "CheckProxy: finished checking %s : %d, %d (country: %s). Result: %d", host,
          port, type, country.c_str(), result ? 1 : 0);
    return result;
}
