#pragma once

#include <string>

#include "verify/check_verdict.h"

// How veilstrand-cli writes a proxy that passed its check: the line of find, check and run's
// "using ..." messages, and the JSON object of --json. Pure; any thread.

struct ReportedProxy {
    std::string address;
    int port = 0;
    int type = 0;         // engine type code: 1 HTTP, 4 SOCKS4, 5 SOCKS5
    std::string country;  // the country's name; empty when nobody knew it
    CheckVerdict verdict;
};

// "ADDRESS PORT TYPE LEVEL VERIFIED LATENCY EXIT COUNTRY", single blanks, e.g.
// "127.0.1.1 1080 SOCKS5 elite verified 12ms 127.0.1.2 Germany". LEVEL is transparent,
// anonymous, elite or unknown; VERIFIED is verified or unverified; LATENCY "<n>ms" or "-";
// EXIT "-" when unknown; COUNTRY "Unknown" when unknown, the rest of the line, may hold blanks.
// The fields before COUNTRY never hold a blank, and no field holds a control character: the
// texts came from the network, and the line goes to terminals and scripts.
std::string FormatProxyLine(const ReportedProxy& proxy);

// One compact JSON object without a line end: address (string), port (number), type
// ("HTTP", "SOCKS4", "SOCKS5"), level (string as above), verified (bool), latency_ms (number
// or null), exit (string or null), country (name, "Unknown" when unknown), country_code
// (string or null).
std::string FormatProxyJson(const ReportedProxy& proxy);

// "address port type": one proxy of one type, however its verdicts differ.
std::string ProxyKey(const ReportedProxy& proxy);
