#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judges/answer_line.h"

// What a judge's reply says, whatever kind of judge wrote it. The kind is recognised from the
// reply itself, never from the URL it came from, and every byte of it is taken as hostile:
// parsing is pure, never throws and does work bounded by the body's size (at most 256 KiB).
// Safe to call from any thread.

namespace judges {

enum class ReplyKind { kUnknown, kAnswerLine, kJsonEcho, kCgiDump, kBareAddress };

// "answer line", "JSON echo", "CGI dump", "bare address"; "unknown" for kUnknown.
const char* ReplyKindName(ReplyKind kind);

struct HeaderField {
    std::string name;
    std::string value;
};

struct JudgeView {
    ReplyKind kind = ReplyKind::kUnknown;
    // The address(es) the judge says the request came from, as written (a JSON "origin" of
    // "a, b" gives two). The answer line's IPv6 address comes back with its ':' restored.
    std::vector<std::string> exitTexts;
    // The request's headers as the judge saw them; CGI names are given back as header names
    // (HTTP_X_FORWARDED_FOR -> X-Forwarded-For).
    std::vector<HeaderField> headers;
    bool showsHeaders = false;  // the reply lists the request's headers (possibly none)
    bool echoesQuery = false;   // the kind echoes the request's query
    // All that the reply echoed of the query, the pieces joined by '\n'.
    std::string queryEcho;
    AnswerLine answer;  // kAnswerLine only
};

// Recognises the kind of `body` (the HTTP body only, never the headers) and parses it. In this
// order: our answer line (the GUID and a colon; kAnswerLine even when a later field fails, with
// `answer.failure` saying which), a JSON object with a string "origin", a CGI dump with a
// REMOTE_ADDR line, a body that is one address and nothing else. Anything else is kUnknown,
// with nothing filled.
JudgeView ParseJudgeReply(std::string_view body);

// True when `token` is not empty, the kind echoes the query, and the token appears in what it
// echoed; for the answer line, when its token field equals `token` exactly.
bool EchoesToken(const JudgeView& view, std::string_view token);

// The parsers of the three public kinds, each on its own (ParseJudgeReply tries them in
// order). Each gives a view of its kind, or nothing when `body` is not of it.

// A JSON echo of the request (`get?show_env=1`):
//   {"args": {NAME: VALUE or [VALUE...]...}, "headers": {NAME: VALUE...},
//    "origin": "a.b.c.d[, e.f.g.h]", "url": "http://host/get?show_env=1&sk=TOKEN"}
// Needs a top-level object with a string "origin"; the rest is optional.
std::optional<JudgeView> ParseJsonEcho(std::string_view body);

// A CGI-variable dump ("azenv" pages), text or HTML, one variable a line:
//   REMOTE_ADDR = a.b.c.d
//   HTTP_X_FORWARDED_FOR = ...
//   QUERY_STRING = sk=TOKEN
// Needs a REMOTE_ADDR line with a value; the first one counts.
std::optional<JudgeView> ParseCgiDump(std::string_view body);

// A body that, without the white space around it, is one IPv4 or IPv6 address.
std::optional<JudgeView> ParseBareAddress(std::string_view body);

// True when `text` is exactly an IPv4 or IPv6 address as inet_pton reads it (no zone, no
// port, no NUL).
bool IsIpAddressText(std::string_view text);

}  // namespace judges
