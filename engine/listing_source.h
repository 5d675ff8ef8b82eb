#pragma once

#include <string>
#include <string_view>

// One line of ProxyListingURLs: a listing page's URL, optionally preceded by the protocol of
// every proxy it lists, as public lists are kept one file per protocol:
//
//   socks5 https://lists.example/socks5.txt     entries are SOCKS5 proxies
//   socks4 https://lists.example/socks4.txt     SOCKS4
//   http   https://lists.example/http.txt       HTTP
//   https://lists.example/mixed.html            not known: the checker tries the SOCKS types
//
// The protocol word is matched without regard to case; any other first word is taken as part
// of the URL, as before.
struct ListingSource {
    int type = 0;  // ProxyTypeCode: 0 when the line names no protocol
    std::string url;
};

ListingSource ParseListingSource(std::string_view line);
