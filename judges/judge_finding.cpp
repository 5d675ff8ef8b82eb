/*
 * Turns a parsed judge reply into a verdict on the proxy. JudgeFinding picks one of two paths: an
 * answer line carries the judge's own level, and FromAnswerLine checks its token and signature
 * before believing it; for other known replies the level is worked out here from the headers and
 * addresses the judge showed. Both paths take the exit address from ExitOf and treat the user's
 * own addresses as proof against anonymity. Nothing is kept between calls.
 */
#include "judges/judge_finding.h"

#include <algorithm>
#include <string>

#include "judging/address_finder.h"
#include "judging/answer_signature.h"

namespace judges {
namespace {

using judging::AnonymityLevel;

// The other fields keep their defaults, so level reads kTransparent and verified false; outcome
// has to be looked at before them.
Finding Refused(std::string reason) {
    Finding finding;
    finding.outcome = Finding::Outcome::kRefused;
    finding.reason = std::move(reason);
    return finding;
}

Finding NoAnswer(std::string reason) {
    Finding finding;
    finding.outcome = Finding::Outcome::kNoAnswer;
    finding.reason = std::move(reason);
    return finding;
}

// Without a list of own addresses no address counts as the user's.
bool IsOwn(const judging::IpAddress& address, const FindingInputs& inputs) {
    return inputs.own != nullptr &&
           std::find(inputs.own->begin(), inputs.own->end(), address) != inputs.own->end();
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}

// A header the judge's front end adds to every request, direct or not (a load balancer's
// Via or X-Forwarded-For): not the proxy's doing, unless it names the user's own address.
bool IsJudgesOwn(const HeaderField& header, const FindingInputs& inputs) {
    if (inputs.judgeHeaders == nullptr)
        return false;
    const std::string name = Lower(header.name);
    if (std::find(inputs.judgeHeaders->begin(), inputs.judgeHeaders->end(), name) ==
        inputs.judgeHeaders->end())
        return false;
    // With "via" among the judge's headers, "Via: 1.1 front" is ignored, but the same header
    // naming an own address counts, since it shows that the user's address got through.
    for (const judging::IpAddress& address : judging::AddressesInHeader(header.name, header.value)) {
        if (IsOwn(address, inputs))
            return false;
    }
    return true;
}

// The address the request came from: of a list ("client, proxy") the last one, which the
// judge's own connection names.
std::optional<judging::IpAddress> ExitOf(const std::vector<std::string>& exitTexts) {
    std::optional<judging::IpAddress> exit;
    for (const std::string& text : exitTexts) {
        const auto found = judging::AddressesInText(text);
        if (!found.empty())
            exit = found.back();
    }
    return exit;
}

//   GUID:1:IP:CC:NAME:TOKEN:[LEVEL:][SIG:]   the judge decided the level itself
Finding FromAnswerLine(const JudgeView& view, const FindingInputs& inputs) {
    const AnswerLine& answer = view.answer;
    if (!answer.parsed)
        return NoAnswer(answer.failure.empty() ? "unreadable answer line" : answer.failure);
    if (!EchoesToken(view, inputs.token))
        return Refused("reply without this check's token");
    bool verified = inputs.tls;
    const bool pinned = !inputs.judgePublicKey.empty();
    // The signature is checked before the status is read, so an unsigned or badly signed line is
    // refused even if it reports an error. A valid one makes the finding verified over plain HTTP
    // too.
    if (pinned) {
        if (answer.signature.empty())
            return Refused("answer not signed, but the judge's key is pinned");
        if (!judging::VerifyAnswer(inputs.judgePublicKey, answer.signedText, answer.signature))
            return Refused("answer signature does not match the pinned judge key");
        verified = true;
    }
    if (answer.status == 2)
        return NoAnswer("the validation service reports an error");

    Finding finding;
    finding.outcome = Finding::Outcome::kJudged;
    finding.verified = verified;
    finding.signedByJudge = pinned;
    // Status 0 means transparent and ends here, with exit address and country left empty.
    if (answer.status == 0) {
        finding.level = AnonymityLevel::kTransparent;
        return finding;
    }
    const auto exit = ExitOf(view.exitTexts);
    finding.exitAddress = exit ? exit->ToString() : answer.ip;
    // A judge older than the level field only tells that no header revealed the client.
    finding.level = judging::ParseLevelName(answer.level).value_or(AnonymityLevel::kAnonymous);
    // Overrides the level the judge gave: if the request arrived from an own address, the user was
    // not hidden, whatever the line says.
    if (exit && IsOwn(*exit, inputs))
        finding.level = AnonymityLevel::kTransparent;
    if (answer.countryCode != "??")
        finding.countryCode = answer.countryCode;
    return finding;
}

}  // namespace

Finding JudgeFinding(const JudgeView& view, const FindingInputs& inputs) {
    if (view.kind == ReplyKind::kUnknown)
        return NoAnswer("a reply of no known kind");
    if (view.kind == ReplyKind::kAnswerLine)
        return FromAnswerLine(view, inputs);
    // Only a judge that echoes the query can be held to the token; a reply of another kind goes on
    // without this check.
    if (view.echoesQuery && !EchoesToken(view, inputs.token))
        return Refused("reply without this check's token");
    const auto exit = ExitOf(view.exitTexts);
    if (!exit)
        return NoAnswer("the reply names no address");

    // Only headers that may be the proxy's doing reach the level decision; the judge's own would
    // make a clean proxy look like one that adds headers.
    std::vector<judging::HeaderField> headers;
    headers.reserve(view.headers.size());
    for (const HeaderField& header : view.headers) {
        if (IsJudgesOwn(header, inputs))
            continue;
        headers.push_back({header.name, header.value});
    }
    static const std::vector<judging::IpAddress> kNone;
    Finding finding;
    finding.outcome = Finding::Outcome::kJudged;
    finding.exitAddress = exit->ToString();
    finding.level =
        judging::LevelSeenByClient(headers, view.exitTexts, inputs.own ? *inputs.own : kNone);
    finding.verified = inputs.tls;
    return finding;
}

}  // namespace judges
