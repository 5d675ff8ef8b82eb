#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "judges/judge_reply.h"
#include "judging/ip_address.h"

// The judges of one search: what was configured (JudgeTarget), which of them answered when
// the search started (LiveJudge), and the user's own addresses learned from them. Checks take
// judges in turn from the pool; a judge that keeps failing while others pass is dropped.
//
// Threading: built on one thread by the probe, then shared read-only by the checker threads;
// Next() and Report() may be called from any thread.

namespace judges {

// One configured judge.
struct JudgeTarget {
    // A judge named by URL (ValidationURLs), "%s" where the check's token goes.
    std::string urlTemplate;
    // The own validation service of ContentHost/ContentPort, asked with ShowIPRequestURL on a
    // plain socket (its answer line carries the token and, with a key, a signature).
    bool ownExchange = false;
    std::string host;  // as written in the URL (brackets of an IPv6 literal removed)
    uint16_t port = 0;
    bool https = false;

    // The URL as configured, or "HOST:PORT (own validation service)".
    std::string Describe() const;
};

// The URL judges of `lines` (ValidationURLs: one a line; blank lines and lines starting with
// '#' are skipped). A line that is not an http:// or https:// URL with a host, or that has more
// than one "%s", is left out and named in `rejected`.
std::vector<JudgeTarget> ParseJudgeTargets(std::string_view lines,
                                           std::vector<std::string>* rejected = nullptr);

// A judge that answered the probe in a known kind, with this computer's address.
struct LiveJudge {
    JudgeTarget target;
    ReplyKind kind = ReplyKind::kUnknown;
    bool showsHeaders = false;
    // The proxy headers the judge showed for the direct probe, lower case: its own front end's
    // (verified by nobody but harmless), never counted against a proxy.
    std::vector<std::string> ownHeaders;
    // The IPv4 address the probe reached it at (network order), for SOCKS tunnels to it; 0
    // when it was reached over IPv6 only.
    uint32_t ipv4 = 0;
    std::string ipv4Text;
};

class CJudgePool {
public:
    CJudgePool(std::vector<LiveJudge> live, std::vector<judging::IpAddress> ownAddresses);
    CJudgePool(const CJudgePool&) = delete;
    CJudgePool& operator=(const CJudgePool&) = delete;

    bool Empty() const { return judges_.empty(); }
    size_t Size() const { return judges_.size(); }
    const std::vector<judging::IpAddress>& OwnAddresses() const { return own_; }

    // What a check needs of its judge.
    enum class Need {
        kTunnel,       // reachable through a SOCKS tunnel: has an IPv4 address
        kSeesHeaders,  // shows an HTTP proxy's headers: plain HTTP, headers shown (or own)
        kAny,
    };
    // The next judge in turn that meets `need` and has not been dropped; null when none.
    const LiveJudge* Next(Need need);

    // The outcome of a check against `judge` once the proxy's tunnel (or the HTTP proxy) was
    // reached: `judgeFault` when the judge gave no answer. A judge that gives no answer
    // kDropAfterFailures times in a row, while another judge answered meanwhile, is dropped for
    // the rest of the search with a trace line; the last judge is never dropped.
    void Report(const LiveJudge* judge, bool judgeFault);

    static constexpr int kDropAfterFailures = 8;

private:
    struct Slot {
        LiveJudge judge;
        std::atomic<int> failuresInRow{0};
        std::atomic<bool> dropped{false};
        // answersTotal_ when this judge last answered: others answered since, if it grew.
        std::atomic<uint64_t> answersAtLastAnswer{0};
    };
    bool Meets(const Slot& slot, Need need) const;

    std::vector<std::unique_ptr<Slot>> judges_;
    std::vector<judging::IpAddress> own_;
    std::atomic<size_t> turn_{0};
    std::atomic<uint64_t> answersTotal_{0};
    std::atomic<size_t> live_{0};
};

}  // namespace judges
