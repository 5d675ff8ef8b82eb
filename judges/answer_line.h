#pragma once

#include <string>
#include <string_view>

namespace judges {

// Our own judge's answer line, as found in a reply:
//
//   GUID ':' '1' ':' IP ':' CC ':' NAME ':' [ TOKEN ':' [ LEVEL ':' ] [ SIG ':' ] ]
//   GUID ':' '0' [ ':' [ TOKEN ':' [ SIG ':' ] ] ]        not anonymous
//   GUID ':' '2' [ ':' [ TOKEN ':' [ SIG ':' ] ] ]        the judge could not judge
//
// GUID is kValidationGuid; its first occurrence is the line. IP and NAME run to the next colon
// (an IPv6 address is written with '-' for each ':'), CC is exactly two characters. TOKEN is
// the check's token echoed back: 1 to 128 characters of A-Z a-z 0-9 . _ ~ -. LEVEL is
// "anonymous" or "elite". SIG is the judge's signature in base64 (88 characters) over the
// bytes from the GUID up to and including the colon before it.
//
// The fields up to NAME are the parse: a failure there leaves `parsed` false and names what
// was missing. The optional fields after them are taken only when they are well formed; one
// that is not ends the line without failing it (a client that knows no token stops at NAME).
struct AnswerLine {
    bool parsed = false;
    int status = -1;          // 0, 1 or 2 once the status character was read; else -1
    std::string ip;           // as written (IPv6 with '-'); status 1 only
    std::string countryCode;  // two characters; status 1 only
    std::string countryName;  // may be empty; status 1 only
    std::string token;
    std::string level;  // "anonymous", "elite" or empty
    std::string signature;
    // The exact bytes from the GUID up to and including the colon before SIG; empty when the
    // line is not signed.
    std::string signedText;
    // Why the parse failed: "invalid reply", "no colon after GUID", "no colon after STATUS",
    // "no colon after IP", "country code is missing", "no colon after country code",
    // "no colon after country name"; empty when it succeeded, and when the status character
    // is none of 0, 1, 2 (status -1, a failure without words).
    std::string failure;
};

// Parses the first answer line in `text`, which may be a body or a whole reply (status line,
// headers and body). Fields are stored as they are found, so a failure at a later field
// leaves the earlier ones filled. Pure; never throws; work linear in the size of `text`.
AnswerLine ParseAnswerLine(std::string_view text);

// True when `field` is a check token as the judge echoes it: 1 to 128 characters of
// A-Z a-z 0-9 . _ ~ -.
bool IsTokenText(std::string_view field);

}  // namespace judges
