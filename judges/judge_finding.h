#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "judges/judge_reply.h"
#include "judging/anonymity_level.h"
#include "judging/ip_address.h"

// What one judge's reply to one check proves about the proxy it came through: whether the
// judge answered at all, whether the answer can be this check's, the anonymity level, the exit
// address and whether the verdict is verified. Pure: the same view and inputs always give the
// same finding. Any thread.

namespace judges {

struct FindingInputs {
    std::string_view token;                         // this check's token
    const std::vector<judging::IpAddress>* own = nullptr;  // the user's own addresses
    bool tls = false;  // the reply came over HTTPS with the judge's certificate checked
    // The own judge's pinned Ed25519 key (base64); empty: none pinned. With a key, an answer
    // line must carry a valid signature of it.
    std::string_view judgePublicKey;
    // Headers the judge's own front end adds (seen in the direct probe, lower case): they say
    // nothing of the proxy, unless they name one of the user's own addresses.
    const std::vector<std::string>* judgeHeaders = nullptr;
};

struct Finding {
    enum class Outcome {
        kJudged,    // the judge answered and the answer is this check's
        kNoAnswer,  // no judge's answer: an unknown reply, an error status (the judge's fault,
                    // or a proxy that answers with a page of its own)
        kRefused,   // an answer this check cannot trust: without its token, unsigned or
                    // badly signed where a key is pinned
    };
    Outcome outcome = Outcome::kNoAnswer;
    std::string reason;  // kNoAnswer, kRefused: what was wrong, for the trace log
    judging::AnonymityLevel level = judging::AnonymityLevel::kTransparent;
    std::string exitAddress;  // the address the judge saw, as text; may be empty
    std::string countryCode;  // the judge's own country code (answer line), else empty
    // No proxy could have written or changed it: HTTPS, or a valid pinned signature.
    bool verified = false;
    // Signed by the judge whose key is pinned: also what the judge saw of the request's
    // headers is the judge's own word, over plain HTTP too.
    bool signedByJudge = false;
};

Finding JudgeFinding(const JudgeView& view, const FindingInputs& inputs);

}  // namespace judges
