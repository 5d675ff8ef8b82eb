#include "judge/access_log.h"

#include <algorithm>

namespace judge {

std::string SanitizeForLog(std::string_view text, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), limit) + 3);
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

std::string FormatAccessLine(std::string_view localTime, std::string_view source,
                             std::string_view requestLine, int httpCode, char status,
                             std::string_view countryCode) {
    std::string line(localTime);
    line += ' ';
    line += source;
    line += " \"";
    line += requestLine.empty() ? std::string("-") : SanitizeForLog(requestLine);
    line += "\" ";
    line += std::to_string(httpCode);
    line += ' ';
    line += status == 0 ? '-' : status;
    line += ' ';
    line += countryCode.empty() ? std::string("-") : SanitizeForLog(countryCode, 8);
    line += '\n';
    return line;
}

}  // namespace judge
