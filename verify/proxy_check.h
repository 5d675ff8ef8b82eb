#pragma once

#include <string>

#include "verify/check_verdict.h"
#include "verify/validation_exchange.h"

namespace platform {
class CCancelSignal;
}

// Decides whether a proxy is usable: SOCKS4/SOCKS5 through the tunnel tests, HTTP by asking
// the proxy itself to fetch the validation page (the request names the full URL). `country`
// receives the name of the reported country from the program's country list: for SOCKS
// whatever the result ("Unknown" when no reply came), for HTTP only on success.
//
// The whole check ends by CheckTimeLimit(`NetworkTimeout`) after it starts, and at once when
// `cancel` (may be null) is raised; a proxy that drips its replies cannot hold it longer.
// `verdict` (may be null) receives what a passed check learned (level, exit, country code,
// verified, latency). Never throws; any thread.
bool CheckProxy(const char* host, int port, int type, const ValidationRules& rules,
                std::string& country, const platform::CCancelSignal* cancel = nullptr,
                CheckVerdict* verdict = nullptr);
