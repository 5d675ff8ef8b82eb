// What reaches the validation service from the network: the request head, the token in its
// target, and the addresses that proxies write into forwarding headers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "judge/http_request.h"
#include "judging/address_finder.h"
#include "judging/anonymity_level.h"
#include "judging/ip_address.h"

namespace {

// Every address names itself when written back as text.
void CheckAddresses(const std::vector<judging::IpAddress>& addresses) {
    for (const judging::IpAddress& address : addresses) {
        const auto again = judging::ParseIpAddress(address.ToString());
        FUZZ_CHECK(again && *again == address);
    }
}

bool Holds(const std::vector<judging::IpAddress>& all, const judging::IpAddress& address) {
    for (const judging::IpAddress& one : all) {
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
    const judging::IpAddress source = *judging::ParseIpAddress("127.0.1.11");
    std::vector<judging::IpAddress> named;
    for (const judge::HttpHeader& header : request.headers) {
        FUZZ_CHECK(fuzz::Contains(input, header.name + ":"));
        FUZZ_CHECK(fuzz::Contains(input, header.value));
        const std::vector<judging::IpAddress> all = judging::AddressesInText(header.value);
        const std::vector<judging::IpAddress> some =
            judging::AddressesInHeader(header.name, header.value);
        CheckAddresses(all);
        for (const judging::IpAddress& address : some)
            FUZZ_CHECK(Holds(all, address));
        if (judging::IsJudgedHeader(header.name))
            named.insert(named.end(), some.begin(), some.end());
    }
    const std::string revealed = judging::FindRevealedAddress(request.headers, source);
    if (!revealed.empty()) {
        const auto address = judging::ParseIpAddress(revealed);
        FUZZ_CHECK(address && !(*address == source) && Holds(named, *address));
    }

    // The whole input as one header value and as one literal.
    CheckAddresses(judging::AddressesInText(input));
    if (const auto literal = judging::ParseIpAddress(input))
        CheckAddresses({*literal});
    return 0;
}
