#include "judges/answer_line.h"

#include <algorithm>

#include "shell/installation.h"

namespace judges {
namespace {

constexpr std::string_view kGuid = kValidationGuid;
constexpr size_t kMaxTokenLength = 128;
constexpr size_t kSignatureLength = 88;  // base64 of a 64-byte Ed25519 signature

bool IsTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '-';
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Base64 of the signature's length; '=' only as the padding at its end.
bool IsSignatureText(std::string_view field) {
    if (field.size() != kSignatureLength)
        return false;
    const size_t padding = field.size() - (field.find_last_not_of('=') + 1);
    if (padding > 2)
        return false;
    return std::all_of(field.begin(), field.end() - static_cast<long>(padding), IsBase64Char);
}

// The field that starts at `at` and runs to the next colon; false when no colon follows.
bool NextField(std::string_view text, size_t at, std::string_view& field) {
    if (at > text.size())
        return false;
    const size_t colon = text.find(':', at);
    if (colon == std::string_view::npos)
        return false;
    field = text.substr(at, colon - at);
    return true;
}

// The optional fields after the parsed part: TOKEN, then (status 1 only) LEVEL, then SIG.
// `at` is just past the colon that ends the parsed part; `guid` is where the line starts.
void ParseTail(std::string_view text, size_t guid, size_t at, AnswerLine& line) {
    std::string_view field;
    if (!NextField(text, at, field) || !IsTokenText(field))
        return;
    line.token.assign(field);
    at += field.size() + 1;
    if (!NextField(text, at, field))
        return;
    if (line.status == 1 && (field == "anonymous" || field == "elite")) {
        line.level.assign(field);
        at += field.size() + 1;
        if (!NextField(text, at, field))
            return;
    }
    if (!IsSignatureText(field))
        return;
    line.signature.assign(field);
    line.signedText.assign(text.substr(guid, at - guid));
}

}  // namespace

bool IsTokenText(std::string_view field) {
    return !field.empty() && field.size() <= kMaxTokenLength &&
           std::all_of(field.begin(), field.end(), IsTokenChar);
}

AnswerLine ParseAnswerLine(std::string_view text) {
    AnswerLine line;
    const size_t guid = text.find(kGuid);
    if (guid == std::string_view::npos) {
        line.failure = "invalid reply";
        return line;
    }
    size_t at = guid + kGuid.size();
    if (at >= text.size() || text[at] != ':') {
        line.failure = "no colon after GUID";
        return line;
    }
    ++at;
    const char statusChar = at < text.size() ? text[at] : '\0';
    if (statusChar == '0' || statusChar == '2') {
        // The line may end at the status; what follows its colon is optional.
        line.status = statusChar - '0';
        line.parsed = true;
        ++at;
        if (at < text.size() && text[at] == ':')
            ParseTail(text, guid, at + 1, line);
        return line;
    }
    if (statusChar != '1')
        return line;
    line.status = 1;
    ++at;
    if (at >= text.size() || text[at] != ':') {
        line.failure = "no colon after STATUS";
        return line;
    }
    ++at;
    const size_t ipEnd = text.find(':', at);
    if (ipEnd == std::string_view::npos) {
        line.failure = "no colon after IP";
        return line;
    }
    line.ip.assign(text.substr(at, ipEnd - at));
    at = ipEnd + 1;
    if (text.size() - at < 2) {
        line.failure = "country code is missing";
        return line;
    }
    if (at + 2 >= text.size() || text[at + 2] != ':') {
        line.failure = "no colon after country code";
        return line;
    }
    line.countryCode.assign(text.substr(at, 2));
    at += 3;
    const size_t nameEnd = text.find(':', at);
    if (nameEnd == std::string_view::npos) {
        line.failure = "no colon after country name";
        return line;
    }
    line.countryName.assign(text.substr(at, nameEnd - at));
    line.parsed = true;
    ParseTail(text, guid, nameEnd + 1, line);
    return line;
}

}  // namespace judges
