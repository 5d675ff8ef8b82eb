#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/country_names.h"
#include "judge/http_request.h"
#include "judging/anonymity_level.h"
#include "judging/answer_signature.h"
#include "judging/geo_table.h"
#include "judging/ip_address.h"

namespace judge {

inline constexpr std::string_view kValidationPath = "/showip.php";
inline constexpr std::string_view kUnknownCountryName = "Unknown";

// What the judge knows besides the request. The tables and the key are only read.
struct JudgeTables {
    std::string guid;
    const judging::CGeoTable& geo;
    const CCountryNames& names;
    const judging::CSigningKey* signingKey = nullptr;  // none: answers are not signed
};

// One answer, before it is put on the wire.
struct JudgeResponse {
    int httpCode = 200;
    std::string body;
    std::vector<std::string> extraHeaders;  // "Allow: GET"
    char status = 0;                        // '0', '1' or '2' on validation replies, else 0
    std::string countryCode;                // for the access log; empty when none was looked up
};

// The validation reply line, the whole body of a validation reply:
//
//   GUID:1:IP:CC:NAME:\r\n     anonymous or elite; IP as seen, CC two characters, NAME may be
//                             empty
//   GUID:0:\r\n                transparent: a judged header names another address
//   GUID:2:\r\n                the request was malformed
//
// With a check token, it follows the last field: GUID:1:IP:CC:NAME:TOKEN:LEVEL:\r\n,
// GUID:0:TOKEN:\r\n, GUID:2:TOKEN:\r\n; clients that know no token read past it. LEVEL, the
// name of `level` ("anonymous" or "elite"), is written on status-1 lines with a token only, so
// that the line without a token stays as clients have always read it. Colons, CR and LF are
// dropped from IP, NAME and TOKEN so that the line always parses.
//
// With `key` and a token, the line is signed: SIG, the Ed25519 signature (base64, 88
// characters) of exactly the bytes from the GUID up to and including the colon before it,
// follows as one more field: GUID:1:IP:CC:NAME:TOKEN:LEVEL:SIG:\r\n, GUID:0:TOKEN:SIG:\r\n,
// GUID:2:TOKEN:SIG:\r\n. A line without a token is never signed: with nothing fresh in it, a
// proxy could replay it for any check.
std::string BuildValidationLine(std::string_view guid, char status, std::string_view ip,
                                std::string_view cc, std::string_view name, std::string_view token,
                                std::optional<judging::AnonymityLevel> level,
                                const judging::CSigningKey* key = nullptr);

// The check's token in request target `target`: its first sk= parameter when that is 1 to
// 128 characters of A-Z a-z 0-9 . _ ~ -, else empty (no token). The client tells its checks'
// answers apart by it.
std::string CheckTokenOf(std::string_view target);

// The address as the reply line writes it: IPv4 dotted, IPv6 with '-' for each ':', because
// the line's IP field ends at the first colon.
std::string AddressForReplyLine(const judging::IpAddress& address);

// Country code and name of `source`: "??" and "Unknown" when the table does not know it, and
// "Unknown" as the name of a code that the country database does not list.
void LookUpCountry(const judging::IpAddress& source, const JudgeTables& tables, std::string& code,
                   std::string& name);

// The answer to one parsed request that came from `source`. A validation request is judged by
// judging::LevelSeenByJudge; its STATUS is that level's, and its line is signed with
// `tables.signingKey` when there is one. GET / also names the public key then; GET /ip is the
// address line alone.
JudgeResponse Respond(const HttpRequest& request, const judging::IpAddress& source,
                      const JudgeTables& tables);

// A plain error answer (400, 408, 431, 503) with a short body and no GUID.
JudgeResponse ErrorResponse(int httpCode);

// Status line, Content-Type, Content-Length, Connection: close, the extra headers, the body.
std::string SerializeResponse(const JudgeResponse& response);

}  // namespace judge
