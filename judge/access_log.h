#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace judge {

// `text` made safe for one log line: printable ASCII stays, '"' and '\' and every other byte
// become \xHH, and the result stops after `limit` input bytes with "..." appended.
std::string SanitizeForLog(std::string_view text, std::size_t limit = 512);

// One access log line (with its LF):
//
//   2026-05-01T12:00:00+02:00 127.0.1.11 "GET /showip.php?sk=x HTTP/1.0" 200 1 DE
//
// `status` is the reply line's STATUS ('-' when 0), `countryCode` '-' when empty, the request
// line "-" when none arrived.
std::string FormatAccessLine(std::string_view localTime, std::string_view source,
                             std::string_view requestLine, int httpCode, char status,
                             std::string_view countryCode);

}  // namespace judge
