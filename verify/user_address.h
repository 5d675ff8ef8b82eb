#pragma once

#include <string>

#include "verify/check_settings.h"

namespace platform {
class CCancelSignal;
}

// What the own validation service (ContentHost:ContentPort, asked with ShowIPRequestURL)
// answered when asked directly, through no proxy, with a fresh token.
struct OwnJudgeAnswer {
    bool ok = false;
    std::string address;  // this computer's address as the service saw it (IPv6 with ':')
    std::string reason;   // why it is not usable, when !ok
    bool verified = false;  // signed with the pinned JudgePublicKey
};

// Asks the own validation service, under the limits of a check (CheckTimeLimit of
// `NetworkTimeout`, `cancel`). Usable: a status-1 answer line in the reply's body that carries
// the token and, when `settings.judgePublicKey` is set, a valid signature of that key. Writes
// "AskUserAddress: ..." trace lines saying what it learned or why not. Any thread.
OwnJudgeAnswer AskOwnJudge(const CheckSettings& settings, const platform::CCancelSignal* cancel);

// The body of a raw HTTP reply: what follows the first empty line, or the whole reply when it
// has none.
std::string_view ReplyBody(std::string_view reply);
