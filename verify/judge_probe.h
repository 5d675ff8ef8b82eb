#pragma once

#include <memory>
#include <string>

#include "judges/judge_pool.h"
#include "verify/check_settings.h"

namespace platform {
class CCancelSignal;
}

// The start of a search: every configured judge (ValidationURLs, and the own validation
// service when ContentHost names one) is asked directly, from this computer, in parallel and
// under one deadline (ProbeTimeLimit), with a fresh token each. A judge is used by the search
// only when it answered in a known kind, echoed the token where its kind echoes the query, and
// showed this computer's own address. The own addresses come from the own validation service
// (signed, when a key is pinned), or from two judges that report the same address.
struct ProbeOutcome {
    std::shared_ptr<judges::CJudgePool> pool;  // never null; empty when no judge can be used
    // When the pool is empty: one message naming every judge tried, why it was not used, and
    // what to do. Empty otherwise.
    std::string failure;
};

// Blocks for at most ProbeTimeLimit(settings.networkTimeoutMs); `cancel` (may be null) ends it
// at once, with an empty pool and no failure text. Any thread.
ProbeOutcome ProbeJudges(const CheckSettings& settings, const platform::CCancelSignal* cancel);
