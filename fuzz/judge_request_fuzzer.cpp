// What reaches the validation service from the network: the request head, the token in its
// target, and the addresses that proxies write into forwarding headers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "judge/http_request.h"
#include "judge/ip_address.h"
#include "judge/revealing_headers.h"

namespace {

// Every address names itself when written back as text.
void CheckAddresses(const std::vector<judge::IpAddress>& addresses) {
    for (const judge::IpAddress& address : addresses) {
        const auto again = judge::ParseIpAddress(address.ToString());
        FUZZ_CHECK(again && *again == address);
    }
}

bool Holds(const std::vector<judge::IpAddress>& all, const judge::IpAddress& address) {
    for (const judge::IpAddress& one : all) {
        if (one == address)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const size_t end = judge::FindHeadEnd(input);
    FUZZ_CHECK(end == std::string_view::npos || (end >= 2 && end <= input.size()));
    const judge::HttpRequest request =
        judge::ParseRequestHead(end == std::string_view::npos ? input : input.substr(0, end));
    FUZZ_CHECK(fuzz::Contains(input, request.requestLine));
    FUZZ_CHECK(fuzz::Contains(request.requestLine, request.method));
    FUZZ_CHECK(fuzz::Contains(request.requestLine, request.target));
    if (request.requestLineValid)
        FUZZ_CHECK(request.version == "HTTP/1.0" || request.version == "HTTP/1.1");
    if (!request.path.empty())
        FUZZ_CHECK(request.path.front() == '/');
    const std::string_view sk = judge::QueryParameter(request.target, "sk");
    FUZZ_CHECK(fuzz::IsViewOf(request.target, sk));

    // No address outside the input: each one the judge reports is one that a judged header
    // holds, and never the client's own.
    const judge::IpAddress source = *judge::ParseIpAddress("127.0.1.11");
    std::vector<judge::IpAddress> named;
    for (const judge::HttpHeader& header : request.headers) {
        FUZZ_CHECK(fuzz::Contains(input, header.name + ":"));
        FUZZ_CHECK(fuzz::Contains(input, header.value));
        const std::vector<judge::IpAddress> all = judge::AddressesInText(header.value);
        const std::vector<judge::IpAddress> some =
            judge::AddressesInHeader(header.name, header.value);
        CheckAddresses(all);
        for (const judge::IpAddress& address : some)
            FUZZ_CHECK(Holds(all, address));
        if (judge::IsJudgedHeader(header.name))
            named.insert(named.end(), some.begin(), some.end());
    }
    const std::string revealed = judge::FindRevealedAddress(request.headers, source);
    if (!revealed.empty()) {
        const auto address = judge::ParseIpAddress(revealed);
        FUZZ_CHECK(address && !(*address == source) && Holds(named, *address));
    }

    // The whole input as one header value and as one literal.
    CheckAddresses(judge::AddressesInText(input));
    if (const auto literal = judge::ParseIpAddress(input))
        CheckAddresses({*literal});
    return 0;
}
