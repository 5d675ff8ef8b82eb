// A CGI-variable dump ("azenv" pages), one variable a line, as text or as HTML:
//
//   <html><head><title>AZ Environment variables 1.04</title></head><body><pre>
//   REMOTE_ADDR = 203.0.113.7
//   REMOTE_PORT = 51234
//   REQUEST_URI = /azenv.php?sk=TOKEN
//   QUERY_STRING = sk=TOKEN
//   HTTP_VIA = 1.1 proxy
//   HTTP_X_FORWARDED_FOR = 198.51.100.2
//   </pre></body></html>
//
// Pages differ in the blanks around '=' and may end each line with <br>. Tags are dropped
// (those that break lines become line ends), a few entities are decoded in values, and nothing
// else of HTML is read.

#include <array>
#include <cctype>

#include "judges/judge_reply.h"

namespace judges {
namespace {

constexpr std::string_view kHeaderPrefix = "HTTP_";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsNameChar(char c) {
    return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Tags that sit inside a line of text; every other tag ends the line it is on.
bool IsInlineTag(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kInline = {
        "a", "b", "code", "em", "font", "i", "span", "strong", "tt", "u", "small"};
    for (std::string_view tag : kInline) {
        if (name == tag)
            return true;
    }
    return false;
}

// The value of the entity that starts at `text[at]` ('&'), and its length; 0 when it is not
// one of the few that pages use. Numeric ones only for printable ASCII.
size_t DecodeEntity(std::string_view text, size_t at, char& decoded) {
    // Looked for close by only: a value full of '&' must not be searched to its end each time.
    const size_t length = text.substr(at, 10).find(';');
    if (length == std::string_view::npos)
        return 0;
    const std::string_view name = text.substr(at + 1, length - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed = {
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    for (const auto& [entity, value] : kNamed) {
        if (name == entity) {
            decoded = value;
            return length + 1;
        }
    }
    if (name.size() < 2 || name[0] != '#')
        return 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty())
        return 0;
    int code = 0;
    for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && Lower(c) >= 'a' && Lower(c) <= 'f')
            digit = Lower(c) - 'a' + 10;
        if (digit < 0)
            return 0;
        code = code * (hex ? 16 : 10) + digit;  // at most 7 digits: no overflow
    }
    if (code < 0x20 || code > 0x7e)
        return 0;
    decoded = static_cast<char>(code);
    return length + 1;
}

std::string DecodeValue(std::string_view text) {
    std::string value;
    value.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        char decoded = 0;
        const size_t length = text[at] == '&' ? DecodeEntity(text, at, decoded) : 0;
        if (length > 0) {
            value += decoded;
            at += length;
        } else {
            value += text[at++];
        }
    }
    return value;
}

// HTTP_X_FORWARDED_FOR -> X-Forwarded-For.
std::string HeaderNameOf(std::string_view variable) {
    std::string name;
    bool partStart = true;
    for (char c : variable) {
        if (c == '_') {
            name += '-';
            partStart = true;
        } else {
            name += partStart ? Upper(c) : Lower(c);
            partStart = false;
        }
    }
    return name;
}

void AppendEcho(std::string& echo, const std::string& piece) {
    if (!echo.empty())
        echo += '\n';
    echo += piece;
}

struct Dump {
    bool seenAddress = false;
    JudgeView view;
};

// One line of text without tags: "NAME = value", blanks around '=' optional.
void TakeLine(std::string_view line, Dump& dump) {
    size_t at = 0;
    while (at < line.size() && IsBlank(line[at]))
        ++at;
    const size_t nameBegin = at;
    if (at >= line.size() || !(IsAsciiLetter(line[at]) || line[at] == '_'))
        return;
    while (at < line.size() && IsNameChar(line[at]))
        ++at;
    const std::string_view name = line.substr(nameBegin, at - nameBegin);
    while (at < line.size() && IsBlank(line[at]))
        ++at;
    if (at >= line.size() || line[at] != '=')
        return;
    ++at;
    while (at < line.size() && IsBlank(line[at]))
        ++at;
    size_t end = line.size();
    while (end > at && IsBlank(line[end - 1]))
        --end;
    const std::string_view raw = line.substr(at, end - at);

    if (name == "REMOTE_ADDR") {
        // The first one counts, even when empty: a later line may be anything the page echoed.
        if (!dump.seenAddress && !raw.empty())
            dump.view.exitTexts.push_back(DecodeValue(raw));
        dump.seenAddress = true;
    } else if (name == "QUERY_STRING" || name == "REQUEST_URI") {
        AppendEcho(dump.view.queryEcho, DecodeValue(raw));
    } else if (name.size() > kHeaderPrefix.size() && name.starts_with(kHeaderPrefix)) {
        dump.view.headers.push_back(
            {HeaderNameOf(name.substr(kHeaderPrefix.size())), DecodeValue(raw)});
    }
}

// Walks the body's lines with tags taken out, handing each to TakeLine. A '<' is a tag only
// when a '>' closes it on the same line; once a line is known to hold no more '>', its other
// '<' are text without looking again, which keeps the walk linear.
void WalkLines(std::string_view body, Dump& dump) {
    std::string line;
    size_t literalUntil = 0;
    for (size_t at = 0; at < body.size(); ++at) {
        const char c = body[at];
        if (c == '\n') {
            TakeLine(line, dump);
            line.clear();
            continue;
        }
        if (c != '<' || at < literalUntil || at + 1 >= body.size() ||
            !(IsAsciiLetter(body[at + 1]) || body[at + 1] == '/' || body[at + 1] == '!')) {
            line += c;
            continue;
        }
        size_t close = at + 1;
        while (close < body.size() && body[close] != '>' && body[close] != '\n')
            ++close;
        if (close >= body.size() || body[close] != '>') {
            literalUntil = close;
            line += c;
            continue;
        }
        size_t nameBegin = at + 1;
        if (body[nameBegin] == '/')
            ++nameBegin;
        size_t nameEnd = nameBegin;
        while (nameEnd < close && IsAsciiLetter(body[nameEnd]))
            ++nameEnd;
        std::string name;
        for (size_t i = nameBegin; i < nameEnd; ++i)
            name += Lower(body[i]);
        if (!IsInlineTag(name)) {
            TakeLine(line, dump);
            line.clear();
        }
        at = close;
    }
    TakeLine(line, dump);
}

}  // namespace

std::optional<JudgeView> ParseCgiDump(std::string_view body) {
    Dump dump;
    dump.view.kind = ReplyKind::kCgiDump;
    dump.view.showsHeaders = true;
    dump.view.echoesQuery = true;
    WalkLines(body, dump);
    if (dump.view.exitTexts.empty())
        return std::nullopt;
    return std::move(dump.view);
}

}  // namespace judges
