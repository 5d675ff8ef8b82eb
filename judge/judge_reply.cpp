/*
 * Turns one parsed request and its source address into a JudgeResponse, then into the bytes to
 * send. Respond picks the answer by method, validity and path, in that order; on the validation
 * path it judges the headers, looks up the country and has BuildValidationLine assemble the body.
 * SerializeResponse is a separate last step, so the caller can still log the status and country
 * code kept beside the body. Nothing here holds state between calls: the tables and key arrive by
 * reference and are only read.
 */
#include "judge/judge_reply.h"

#include <algorithm>

namespace judge {
namespace {

// Long enough for any random token, short enough to keep the reply line small.
constexpr std::size_t kMaxCheckToken = 128;

// The phrase serves both the status line and the body of ErrorResponse, so a code missing here
// yields "Error" in both places.
std::string_view ReasonPhrase(int httpCode) {
    switch (httpCode) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// Dropping, not escaping: "a:b" becomes "ab", so a field can never add a separator of its own.
void AppendWithoutSeparators(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c != ':' && c != '\r' && c != '\n')
            out += c;
    }
}

JudgeResponse ValidationResponse(int httpCode, std::string body, char status,
                                 std::string countryCode = {}) {
    JudgeResponse response;
    response.httpCode = httpCode;
    response.body = std::move(body);
    response.status = status;
    response.countryCode = std::move(countryCode);
    return response;
}

JudgeResponse MethodNotAllowed() {
    JudgeResponse response = ErrorResponse(405);
    response.extraHeaders.push_back("Allow: GET");
    return response;
}

}  // namespace

// `guid` and `cc` are copied unfiltered, so the caller must pass them free of colons and line
// breaks. With status '0' or '2' the ip, cc, name and level arguments are ignored.
std::string BuildValidationLine(std::string_view guid, char status, std::string_view ip,
                                std::string_view cc, std::string_view name, std::string_view token,
                                std::optional<judging::AnonymityLevel> level,
                                const judging::CSigningKey* key) {
    std::string line(guid);
    line += ':';
    line += status;
    line += ':';
    if (status == '1') {
        AppendWithoutSeparators(line, ip);
        line += ':';
        line += cc;
        line += ':';
        AppendWithoutSeparators(line, name);
        line += ':';
    }
    if (!token.empty()) {
        AppendWithoutSeparators(line, token);
        line += ':';
        if (status == '1' && level) {
            line += judging::LevelName(*level);
            line += ':';
        }
        // The token makes the line fresh and the signature makes it ours: only both together
        // keep a proxy from answering for us.
        if (key != nullptr) {
            // SignAnswer sees the line as it stands, ending in a colon; any field added later must
            // go above this step to be covered by the signature.
            line += judging::SignAnswer(*key, line);
            line += ':';
        }
    }
    line += "\r\n";
    return line;
}

std::string CheckTokenOf(std::string_view target) {
    const std::string_view token = QueryParameter(target, "sk");
    // An absent or empty parameter also passes this test and gives the same empty result as a
    // rejected one. The length is checked first, so an overlong token is never scanned.
    const bool valid =
        token.size() <= kMaxCheckToken && std::all_of(token.begin(), token.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '.' || c == '_' || c == '~' || c == '-';
        });
    return valid ? std::string(token) : std::string();
}

std::string AddressForReplyLine(const judging::IpAddress& address) {
    std::string text = address.ToString();
    // One dash per colon keeps the length and the empty groups: "::1" becomes "--1".
    for (char& c : text) {
        if (c == ':')
            c = '-';
    }
    return text;
}

void LookUpCountry(const judging::IpAddress& source, const JudgeTables& tables, std::string& code,
                   std::string& name) {
    code = std::string(tables.geo.Lookup(source));
    // The unknown code skips the name lookup; it and a code without a name both end up at the
    // fallback below.
    name = code == judging::kUnknownCountryCode ? std::string() : tables.names.NameOf(code);
    if (name.empty())
        name = kUnknownCountryName;
}

JudgeResponse Respond(const HttpRequest& request, const judging::IpAddress& source,
                      const JudgeTables& tables) {
    const bool validation = request.path == kValidationPath;
    // Tested before valid(), so a readable request line with another method gets 405 even if the
    // rest is malformed, on the validation path too. An unreadable request line falls through to
    // the 400 below.
    if (request.requestLineValid && request.method != "GET")
        return MethodNotAllowed();
    const std::string token = CheckTokenOf(request.target);
    const auto statusOnly = [&](int httpCode, char status) {
        return ValidationResponse(httpCode,
                                  BuildValidationLine(tables.guid, status, {}, {}, {}, token,
                                                      std::nullopt, tables.signingKey),
                                  status);
    };
    if (!request.valid())
        return validation ? statusOnly(400, '2') : ErrorResponse(400);

    if (validation) {
        const judging::AnonymityLevel level = judging::LevelSeenByJudge(request.headers, source);
        // The level's number becomes its digit, 1 giving '1'. A '0' returns before the country
        // lookup, so its log entry has no country code.
        const char status = static_cast<char>('0' + judging::StatusOfLevel(level));
        if (status == '0')
            return statusOnly(200, status);
        std::string code;
        std::string name;
        LookUpCountry(source, tables, code, name);
        std::string line = BuildValidationLine(tables.guid, status, AddressForReplyLine(source),
                                               code, name, token, level, tables.signingKey);
        // `code` may be moved only now that the line has been built from it.
        return ValidationResponse(200, std::move(line), status, std::move(code));
    }
    if (request.path == "/" || request.path == "/ip") {
        // For people and scripts: "127.0.1.11 DE Germany".
        JudgeResponse response;
        std::string name;
        LookUpCountry(source, tables, response.countryCode, name);
        // The address keeps its colons here, unlike in the validation line. The lookup wrote
        // straight into the response, so the access log gets the code as well.
        response.body = source.ToString() + " " + response.countryCode + " " + name + "\n";
        // Operators copy the key to pin from here; /ip stays one line for scripts.
        if (request.path == "/" && tables.signingKey != nullptr)
            response.body += "public key " + judging::PublicKeyBase64(*tables.signingKey) + "\n";
        return response;
    }
    return ErrorResponse(404);
}

JudgeResponse ErrorResponse(int httpCode) {
    JudgeResponse response;
    response.httpCode = httpCode;
    response.body = std::string(ReasonPhrase(httpCode)) + "\n";
    return response;
}

std::string SerializeResponse(const JudgeResponse& response) {
    std::string out = "HTTP/1.0 " + std::to_string(response.httpCode) + " " +
                      std::string(ReasonPhrase(response.httpCode)) + "\r\n";
    out += "Content-Type: text/plain\r\n";
    // Counts body bytes only, the newline included: "Not Found\n" gives 10.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    // A caching proxy between a client and the judge must not answer for us.
    out += "Cache-Control: no-store\r\n";
    // Entries must come without a line ending, since it is added here; an empty entry would end
    // the head early.
    for (const std::string& header : response.extraHeaders)
        out += header + "\r\n";
    out += "\r\n";
    out += response.body;
    return out;
}

}  // namespace judge
