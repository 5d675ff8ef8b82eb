#include "judges/judge_reply.h"

#include <algorithm>

namespace judges {
namespace {

// The answer line writes an IPv6 address with '-' for ':' so that the colons stay field
// separators; the exit address is given back in its usual form. Anything that does not read
// back as an address stays as written.
std::string ExitTextOf(const std::string& ip) {
    if (ip.find('-') == std::string::npos)
        return ip;
    std::string restored = ip;
    std::replace(restored.begin(), restored.end(), '-', ':');
    return IsIpAddressText(restored) ? restored : ip;
}

// Recognised by the GUID and its colon; a later field that fails still makes it this kind,
// so that the caller can say what was wrong with our own judge's line.
std::optional<JudgeView> ParseAnswerLineReply(std::string_view body) {
    AnswerLine line = ParseAnswerLine(body);
    if (line.failure == "invalid reply" || line.failure == "no colon after GUID")
        return std::nullopt;
    JudgeView view;
    view.kind = ReplyKind::kAnswerLine;
    view.echoesQuery = true;
    view.queryEcho = line.token;
    if (line.parsed && line.status == 1 && !line.ip.empty())
        view.exitTexts.push_back(ExitTextOf(line.ip));
    view.answer = std::move(line);
    return view;
}

}  // namespace

const char* ReplyKindName(ReplyKind kind) {
    switch (kind) {
        case ReplyKind::kAnswerLine:
            return "answer line";
        case ReplyKind::kJsonEcho:
            return "JSON echo";
        case ReplyKind::kCgiDump:
            return "CGI dump";
        case ReplyKind::kBareAddress:
            return "bare address";
        case ReplyKind::kUnknown:
            break;
    }
    return "unknown";
}

JudgeView ParseJudgeReply(std::string_view body) {
    for (auto parse : {ParseAnswerLineReply, ParseJsonEcho, ParseCgiDump, ParseBareAddress}) {
        if (std::optional<JudgeView> view = parse(body))
            return std::move(*view);
    }
    return JudgeView{};
}

bool EchoesToken(const JudgeView& view, std::string_view token) {
    if (token.empty() || !view.echoesQuery)
        return false;
    if (view.kind == ReplyKind::kAnswerLine)
        return view.answer.token == token;
    return view.queryEcho.find(token) != std::string::npos;
}

}  // namespace judges
