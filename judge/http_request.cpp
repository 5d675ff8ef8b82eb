/*
 * Finds the end of a request head in received bytes and parses the head into an HttpRequest.
 * FindHeadEnd and ParseRequestHead both walk the data through ForEachLine, so they agree on where
 * lines end and on skipping empty lines at the start. The first line goes to ParseRequestLine,
 * which takes the path from PathOfTarget, and later ones go to ParseHeaderLine until the empty
 * line or the first malformed one. Views returned by QueryParameter and TrimBlanks point into the
 * caller's text.
 */
#include "judge/http_request.h"

#include <algorithm>

namespace judge {
namespace {

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases.
    // Neighbours such as '@' and '[' land outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Visible characters only: no blank, no control.
bool IsValidTarget(std::string_view target) {
    return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
        return c == ' ' || IsControl(static_cast<unsigned char>(c));
    });
}

// Splits `data` into lines (LF, with one CR before it dropped); calls `line(text, end)` with
// the offset past each line's LF until it returns false.
template <typename Visitor>
void ForEachLine(std::string_view data, Visitor line) {
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t lf = data.find('\n', start);
        if (lf == std::string_view::npos) {
            // The last line has no LF, so a CR at its end stays in the text and the visitor sees
            // it.
            line(data.substr(start), data.size());
            return;
        }
        std::string_view text = data.substr(start, lf - start);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (!line(text, lf + 1))
            return;
        start = lf + 1;
    }
}

void ParseRequestLine(std::string_view line, HttpRequest& request) {
    request.requestLine = std::string(line);
    // Exactly "method SP target SP version"; for a line that fails this, the words that are
    // there still tell which path was meant.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool exact = true;
    // The test is <= so that a blank at the very end is noticed: in "GET /x " start reaches
    // line.size(), the empty word found there clears exact, and the loop ends.
    while (start <= line.size()) {
        const std::size_t space = line.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        if (end == start)
            exact = false;  // two blanks in a row, or one at either end
        else
            words.push_back(line.substr(start, end - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    if (!words.empty())
        request.method = std::string(words[0]);
    if (words.size() >= 2) {
        request.target = std::string(words[1]);
        request.path = PathOfTarget(words[1]);
    }
    if (words.size() >= 3)
        request.version = std::string(words[2]);
    // Method, target and version were stored above whatever the outcome, so callers must test this
    // flag before relying on them.
    request.requestLineValid = exact && words.size() == 3 && IsToken(words[0]) &&
                               IsValidTarget(words[1]) &&
                               (words[2] == "HTTP/1.0" || words[2] == "HTTP/1.1");
}

bool ParseHeaderLine(std::string_view line, HttpRequest& request) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name = line.substr(0, colon);
    // A leading blank is an obsolete line folding; a blank before the colon is a known way to
    // smuggle a header past one reader and not another. Both are refused.
    if (!IsToken(name))
        return false;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    // A tab inside the value is allowed and so are bytes from 0x80 up; other control characters, a
    // NUL included, refuse the line.
    const bool clean = std::none_of(value.begin(), value.end(), [](char c) {
        return c != '\t' && IsControl(static_cast<unsigned char>(c));
    });
    if (!clean)
        return false;
    request.headers.push_back({std::string(name), std::string(value)});
    return true;
}

}  // namespace

std::string_view QueryParameter(std::string_view target, std::string_view name) {
    // The fragment goes first, so a '?' or '&' behind '#' is not taken for part of the query.
    target = target.substr(0, target.find('#'));
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return {};
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The '=' must follow the name directly: for "sk" the pair "skip=1" has 'i' there and is
        // passed over, as is a bare "sk". The size test keeps that index inside the pair.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::size_t FindHeadEnd(std::string_view data) {
    std::size_t result = std::string_view::npos;
    bool started = false;
    ForEachLine(data, [&](std::string_view line, std::size_t end) {
        // ForEachLine reports data.size() both for a complete last line and for one still without
        // LF; the last byte tells them apart. Without this a lone CR or a partial line could be
        // misread as finished.
        if (end > data.size() || (end == data.size() && data.back() != '\n'))
            return false;  // an unfinished last line
        if (!line.empty()) {
            // Empty lines end the head after a non-empty line has been seen. For "\r\nGET /
            // HTTP/1.0\r\n\r\n" the first pair is skipped and the result is 20, the full length.
            started = true;
        } else if (started) {
            result = end;
            return false;
        }
        return true;
    });
    return result;
}

HttpRequest ParseRequestHead(std::string_view head) {
    HttpRequest request;
    // Starts out true and is cleared by the first bad line, so a request line without any headers
    // is valid.
    request.headersValid = true;
    bool first = true;
    ForEachLine(head, [&](std::string_view line, std::size_t) {
        if (first && line.empty())
            return true;
        if (line.find('\r') != std::string_view::npos) {
            // A bare CR inside a line: readers disagree on where such a line ends.
            if (first) {
                // The part before the CR is still parsed, so the path is known for the answer even
                // though the request is marked invalid.
                ParseRequestLine(line.substr(0, line.find('\r')), request);
                request.requestLineValid = false;
            }
            request.headersValid = false;
            return false;
        }
        if (first) {
            ParseRequestLine(line, request);
            first = false;
            return true;
        }
        if (line.empty())
            return false;
        if (!ParseHeaderLine(line, request)) {
            request.headersValid = false;
            // Parsing stops here; headers read before the bad line stay in the request and later
            // ones are missing from it.
            return false;
        }
        return true;
    });
    return request;
}

std::string PathOfTarget(std::string_view target) {
    std::string_view rest;
    if (!target.empty() && target.front() == '/') {
        rest = target;
    } else {
        const std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos)
            return {};
        const std::string_view name = target.substr(0, scheme);
        if (!EqualsIgnoringCase(name, "http") && !EqualsIgnoringCase(name, "https"))
            return {};
        const std::string_view afterScheme = target.substr(scheme + 3);
        const std::size_t authorityEnd = afterScheme.find_first_of("/?#");
        if (authorityEnd == std::string_view::npos || afterScheme[authorityEnd] != '/')
            return "/";
        rest = afterScheme.substr(authorityEnd);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace judge
