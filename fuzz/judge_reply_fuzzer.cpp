// A judge's reply body of any kind: the kind is recognised from the bytes alone, what the view
// says comes from the reply, and no reply echoes a token that it does not hold.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "judges/answer_line.h"
#include "judges/judge_reply.h"

namespace {

using judges::JudgeView;
using judges::ReplyKind;

// Tokens of the form a check sends, and one that is also a token field's own text.
constexpr std::string_view kTokens[] = {"Zq9x.fuzz~token-77", "0123456789abcdef", "elite"};

bool IsHeaderName(const std::string& name) {
    if (name.empty())
        return false;
    for (char c : name) {
        const bool letterOrDigit =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-')
            return false;
    }
    return true;
}

// The answer line gives an IPv6 address back with ':' where the reply has '-'.
std::string AsWrittenInAnswerLine(std::string text) {
    for (char& c : text) {
        if (c == ':')
            c = '-';
    }
    return text;
}

void CheckView(std::string_view body, const JudgeView& view) {
    if (view.kind == ReplyKind::kUnknown) {
        FUZZ_CHECK(view.exitTexts.empty() && view.headers.empty() && view.queryEcho.empty());
        FUZZ_CHECK(!view.showsHeaders && !view.echoesQuery);
    }
    if (!view.showsHeaders)
        FUZZ_CHECK(view.headers.empty());
    if (!view.echoesQuery)
        FUZZ_CHECK(view.queryEcho.empty());
    for (const std::string& exit : view.exitTexts)
        FUZZ_CHECK(!exit.empty());

    // Our answer line is looked for before anything else.
    const judges::AnswerLine line = judges::ParseAnswerLine(body);
    const bool ours = line.failure != "invalid reply" && line.failure != "no colon after GUID";
    FUZZ_CHECK(ours == (view.kind == ReplyKind::kAnswerLine));
    if (view.kind != ReplyKind::kAnswerLine)
        FUZZ_CHECK(!view.answer.parsed && view.answer.status == -1);

    // Escapes in JSON, and entities and dropped tags in HTML, may spell out what the bytes do
    // not hold.
    const bool decodes = (view.kind == ReplyKind::kJsonEcho && fuzz::Contains(body, "\\")) ||
                         (view.kind == ReplyKind::kCgiDump &&
                          (fuzz::Contains(body, "&") || fuzz::Contains(body, "<")));

    switch (view.kind) {
        case ReplyKind::kAnswerLine:
            FUZZ_CHECK(view.answer.parsed == line.parsed && view.answer.token == line.token);
            FUZZ_CHECK(view.queryEcho == line.token);
            FUZZ_CHECK(view.exitTexts.size() ==
                       (line.parsed && line.status == 1 && !line.ip.empty() ? 1u : 0u));
            for (const std::string& exit : view.exitTexts) {
                FUZZ_CHECK(exit == line.ip || (AsWrittenInAnswerLine(exit) == line.ip &&
                                               judges::IsIpAddressText(exit)));
            }
            break;
        case ReplyKind::kBareAddress:
            FUZZ_CHECK(view.exitTexts.size() == 1 && judges::IsIpAddressText(view.exitTexts[0]));
            FUZZ_CHECK(fuzz::Contains(body, view.exitTexts[0]));
            break;
        case ReplyKind::kCgiDump:
            FUZZ_CHECK(view.exitTexts.size() == 1);
            for (const judges::HeaderField& field : view.headers)
                FUZZ_CHECK(IsHeaderName(field.name));
            break;
        case ReplyKind::kJsonEcho:
        case ReplyKind::kUnknown:
            break;
    }
    if (!decodes && view.kind != ReplyKind::kAnswerLine) {
        for (const std::string& exit : view.exitTexts)
            FUZZ_CHECK(fuzz::Contains(body, exit));
    }

    FUZZ_CHECK(!judges::EchoesToken(view, ""));
    for (std::string_view token : kTokens) {
        const bool echoes = judges::EchoesToken(view, token);
        if (echoes)
            FUZZ_CHECK(view.echoesQuery);
        if (!decodes && !fuzz::Contains(body, token))
            FUZZ_CHECK(!echoes);
        if (view.kind == ReplyKind::kAnswerLine)
            FUZZ_CHECK(echoes == (line.token == token));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const JudgeView view = judges::ParseJudgeReply(body);
    CheckView(body, view);
    // Nothing but the bytes decides.
    const JudgeView again = judges::ParseJudgeReply(body);
    FUZZ_CHECK(again.kind == view.kind && again.exitTexts == view.exitTexts &&
               again.queryEcho == view.queryEcho);
    return 0;
}
