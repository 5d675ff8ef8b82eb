#pragma once

#include <memory>
#include <string>
#include <vector>

namespace judges {
class CJudgePool;
struct Finding;
}  // namespace judges

// The accepted country codes; a null filter means filtering is off.
using CountryFilter = std::vector<std::string>;

// Size of the buffer that holds the validation request and then the service's reply.
inline constexpr unsigned kValidationReplySize = 262144;

// What a reply is judged against, besides its own status and country.
struct ValidationRules {
    // The check's token, sent as the request's `sk`. When it is not empty the answer line must
    // be followed at once by the token and a colon ("GUID:1:IP:CC:NAME:TOKEN:"), which only the
    // service that received this request can write.
    std::string sk;
    // Accepted country codes; null: every country passes.
    const CountryFilter* filter = nullptr;
    // The user's own address as the service writes it (learned by a direct request); a proxy
    // seen at that address hides nothing. Empty: unknown, not compared.
    std::string userAddress;
    // The judges of the search and this computer's own addresses (verify/judge_probe.h).
    // Null: the own validation service alone, as ContentHost names it.
    judges::CJudgePool* pool = nullptr;
    // Receives what the own validation service's answer proves (level, exit, verified), when
    // the exchange succeeds. May be null.
    judges::Finding* finding = nullptr;
};

// Sends the validation request (the `ShowIPRequestURL` template with `sk` filled in) on
// `socket`, which already leads to the validation service directly or through a tunnel, and
// judges the reply. 1 when the service saw an anonymous address other than the user's own, in
// an accepted country, and the reply carries the check's token; else 0. `countryName` and
// `countryCode` receive what the reply carried, whatever the decision. The caller closes the
// socket.
int is_valid_content(int socket, const ValidationRules& rules, std::string& countryName,
                     std::string& countryCode);

// Parses the service's answer line "<GUID>:<STATUS>:<IP>:<CC>:<NAME>:" found anywhere in
// `reply`. Fields are stored as soon as they are found, so a later failure leaves earlier ones
// filled. True when understood; `status` is 0, 1 or 2 (-1 for an unknown status character).
bool parse_validation_reply(const char* reply, std::string& ip, std::string* countryCode,
                            std::string* countryName, int& status);

// True when `sk` is empty, or when `reply` holds a status-1 answer line followed at once by
// `sk` and a colon. A token elsewhere in the reply (a page that quotes the request) does not
// count.
bool ReplyCarriesToken(const char* reply, const std::string& sk);

// What a status-1 answer must show before its country counts: the check's token (see
// ReplyCarriesToken) and an address `ip` other than the user's own. When one is missing, writes
// "<who>: ..." saying which and returns false.
bool IsTrustedAnswer(const char* reply, const std::string& ip, const ValidationRules& rules,
                     const char* who);

// Sends the validation request with `sk` filled in on `socket` and reads the reply until the
// peer closes, into a buffer of kValidationReplySize bytes (NUL-terminated). Null when the
// request could not be sent whole (write_n_bytes has traced why).
std::unique_ptr<char[]> ExchangeValidationRequest(int socket, const std::string& sk);

// True without a filter; else when `countryCode` is not empty and equals an entry exactly.
bool is_country_accepted(const std::string& countryCode, const CountryFilter* filter);
