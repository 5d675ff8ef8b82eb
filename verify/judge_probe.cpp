/*
 * Asks the configured judges without a proxy and builds from their answers the pool of usable
 * judges and the list of this computer's own addresses. ProbeJudges runs the URL transfers on the
 * calling thread, with the own service's exchange and the reading of the country ranges on threads
 * beside it. FromFetch and FromOwnJudge bring both sorts of answer into one form, OwnAddresses
 * settles which addresses count as this computer's, and judges that saw a different one are
 * dropped.
 */
#include "verify/judge_probe.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <thread>

#include "judges/judge_client.h"
#include "judges/judge_finding.h"
#include "judges/judge_reply.h"
#include "judging/anonymity_level.h"
#include "platform/cancel_signal.h"
#include "shell/text_template.h"
#include "shell/tracer.h"
#include "verify/check_token.h"
#include "verify/exchange_limits.h"
#include "verify/exit_country.h"
#include "verify/socket_primitives.h"
#include "verify/user_address.h"

namespace {

using judges::JudgeTarget;
using judges::LiveJudge;

// One judge's answer to the probe, before the own addresses are known.
struct Probed {
    JudgeTarget target;
    bool answered = false;  // in a known kind, with this probe's token where the kind echoes it
    std::string reason;     // why not, or why it was not used
    judges::ReplyKind kind = judges::ReplyKind::kUnknown;
    bool showsHeaders = false;
    std::vector<std::string> ownHeaders;  // the judged headers it showed, lower case
    // Holds a value whenever `answered` is true; OwnAddresses and ProbeJudges dereference it on
    // that condition.
    std::optional<judging::IpAddress> seen;  // the address it saw for this computer
    bool trusted = false;   // the own validation service: its address is this computer's
    std::string reachedAt;  // the address the judge was reached at
};

// The tests run from the transfer inwards to the reply's content. The first one to fail leaves its
// reason and returns with `answered` still false; `target` is set before them, so that a failed
// judge can be named too.
Probed FromFetch(const JudgeTarget& target, const std::string& token,
                 const judges::JudgeAnswer& answer, const CheckSettings& settings) {
    Probed probed;
    probed.target = target;
    probed.reachedAt = answer.primaryIp;
    // Tested ahead of the curl code, so that a cancelled transfer is not reported as a network
    // failure.
    if (answer.cancelled) {
        probed.reason = "cancelled";
        return probed;
    }
    if (answer.curlCode != 0) {
        probed.reason = answer.timedOut ? "no answer in time" : "no answer (" + answer.error + ")";
        return probed;
    }
    if (answer.httpStatus != 200) {
        probed.reason = "HTTP status " + std::to_string(answer.httpStatus);
        return probed;
    }
    const judges::JudgeView view = judges::ParseJudgeReply(answer.body);
    if (view.kind == judges::ReplyKind::kUnknown) {
        probed.reason = "a reply of no known kind";
        return probed;
    }
    // Without "%s" in the URL the token is never sent, so an echoed query could not show that the
    // reply belongs to this request.
    if (view.echoesQuery && target.urlTemplate.find("%s") == std::string::npos) {
        probed.reason = "its URL has no %s where the check's token goes";
        return probed;
    }
    const judges::Finding finding = judges::JudgeFinding(
        view, {.token = token, .tls = answer.tls, .judgePublicKey = settings.judgePublicKey});
    if (finding.outcome != judges::Finding::Outcome::kJudged) {
        probed.reason = finding.reason;
        return probed;
    }
    // No proxy stands in between, so the exit address the judge reports is the one this computer
    // is seen under.
    const auto seen = judging::ParseIpAddress(finding.exitAddress);
    if (!seen) {
        probed.reason = "the reply names no address";
        return probed;
    }
    probed.answered = true;
    probed.kind = view.kind;
    probed.showsHeaders = view.showsHeaders;
    for (const judges::HeaderField& header : view.headers) {
        // These headers arrived with a request sent through no proxy, so they are kept as what
        // this judge shows anyway.
        if (!judging::IsJudgedHeader(header.name))
            continue;
        std::string name = header.name;
        // Lowers ASCII letters only, whatever the locale: "X-Forwarded-For" becomes
        // "x-forwarded-for".
        for (char& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        probed.ownHeaders.push_back(std::move(name));
    }
    probed.seen = seen;
    // An answer line signed with the pinned key is the own judge's, wherever it stands.
    probed.trusted = view.kind == judges::ReplyKind::kAnswerLine && finding.verified &&
                     !settings.judgePublicKey.empty();
    return probed;
}

Probed FromOwnJudge(const CheckSettings& settings, const platform::CCancelSignal* cancel) {
    JudgeTarget target;
    target.ownExchange = true;
    target.host = settings.contentHost;
    target.port = static_cast<uint16_t>(settings.contentPort);
    Probed probed;
    probed.target = target;
    const OwnJudgeAnswer answer = AskOwnJudge(settings, cancel);
    if (!answer.ok) {
        probed.reason = answer.reason;
        return probed;
    }
    probed.seen = judging::ParseIpAddress(answer.address);
    if (!probed.seen) {
        probed.reason = "the reply names no address";
        return probed;
    }
    probed.answered = true;
    probed.kind = judges::ReplyKind::kAnswerLine;
    // This makes one answer enough: OwnAddresses takes the address without a second judge.
    probed.trusted = true;
    uint32_t address = 0;
    // A failed lookup leaves only `reachedAt` empty; the judge still counts as answered, and
    // SetTunnelAddress tries the name again.
    if (ResolveIPv4(settings.contentHost.c_str(), address) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        probed.reachedAt = text;
    }
    return probed;
}

// This computer's addresses: what a trusted judge saw, and every address that two judges saw.
std::vector<judging::IpAddress> OwnAddresses(const std::vector<Probed>& probes) {
    std::vector<judging::IpAddress> own;
    std::map<std::string, int> votes;
    for (const Probed& probed : probes) {
        if (!probed.answered)
            continue;
        // The count equals 2 just once for an address, at its second vote, and a trusted judge
        // adds its address without voting; the search in `own` prevents a double entry when both
        // happen. Three untrusted judges that see X, X and Y leave only X.
        if (probed.trusted || ++votes[probed.seen->ToString()] == 2) {
            if (std::find(own.begin(), own.end(), *probed.seen) == own.end())
                own.push_back(*probed.seen);
        }
    }
    return own;
}

// The IPv4 address a SOCKS tunnel to the judge names: where the probe reached it, or the
// host's first IPv4 address when it was reached over IPv6.
void SetTunnelAddress(const Probed& probed, LiveJudge& live) {
    in_addr parsed{};
    // inet_pton returns 1 only for IPv4 text, so an empty or IPv6 `reachedAt` goes on to the name
    // lookup. The result is in network byte order, as inet_ntop below expects it.
    if (!probed.reachedAt.empty() && ::inet_pton(AF_INET, probed.reachedAt.c_str(), &parsed) == 1) {
        live.ipv4 = parsed.s_addr;
    } else {
        uint32_t address = 0;
        // A host without an IPv4 address leaves both tunnel fields as they were; ProbeJudges still
        // adds the judge to the pool.
        if (ResolveIPv4(probed.target.host.c_str(), address) != 0)
            return;
        live.ipv4 = address;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &live.ipv4, text, sizeof text);
    live.ipv4Text = text;
}

std::string FailureText(const std::vector<Probed>& probes, size_t rejected) {
    // With no probe to list, `rejected` tells an empty setting from one whose lines were all left
    // out.
    if (probes.empty())
        return "No validation service (judge) is configured: the setting ValidationURLs is empty" +
               std::string(rejected > 0 ? " or holds no usable http:// or https:// URL" : "") +
               " and ContentHost names no own validation service. Add judges to "
               "ValidationURLs (Options, or veilstrand-cli config set ValidationURLs ...), or "
               "restore the default list with veilstrand-cli config reset ValidationURLs.";
    std::string text = "No validation service (judge) could be used, so no proxy can be checked. "
                       "Tried:";
    // The text is built only when no judge is left, so each probe here has passed through a branch
    // that set its reason, either in its own checks or in the address test of ProbeJudges.
    for (const Probed& probed : probes)
        text += "\n  " + probed.target.Describe() + ": " + probed.reason;
    text += "\nCheck that this computer is online (the judges are asked directly, without a "
            "proxy), then try again; if it is, add working judges to ValidationURLs "
            "(veilstrand-cli config set ValidationURLs ...) or restore the default list with "
            "veilstrand-cli config reset ValidationURLs.";
    return text;
}

}  // namespace

ProbeOutcome ProbeJudges(const CheckSettings& settings, const platform::CCancelSignal* cancel) {
    std::vector<std::string> rejected;
    const std::vector<JudgeTarget> targets =
        judges::ParseJudgeTargets(settings.validationUrls, &rejected);
    for (const std::string& line : rejected)
        Trace(TRACE_WARNING, "ProbeJudges: not a judge URL, left out: %s", line.c_str());
    // One point in time for all URL fetches together, not a fresh limit for each.
    const auto deadline = ExchangeClock::now() + ProbeTimeLimit(settings.networkTimeoutMs);

    // Exits need their country from the range files: read them meanwhile.
    std::thread ranges(
        [&settings] { PreloadCountryRanges(settings.geoipFile, settings.geoip6File); });
    std::vector<Probed> probes;
    // The own service speaks over a plain socket, beside the URL judges' transfers.
    std::optional<Probed> own;
    std::thread ownThread;
    if (!settings.contentHost.empty()) {
        // A new thread starts without the caller's CCheckSettingsScope, which is thread-local, so
        // the settings travel along as a copy.
        CheckSettings ownSettings = settings;
        ownThread = std::thread([&own, ownSettings, cancel] { own = FromOwnJudge(ownSettings, cancel); });
    }

    std::vector<judges::JudgeFetch> fetches;
    std::vector<std::string> tokens;
    for (const JudgeTarget& target : targets) {
        // Each judge gets a token of its own, so a reply made for one cannot pass as the answer of
        // another.
        tokens.push_back(NewCheckToken());
        judges::JudgeFetch fetch;
        fetch.url = FillTemplate(target.urlTemplate, tokens.back());
        fetch.deadline = deadline;
        fetch.cancel = cancel;
        fetches.push_back(std::move(fetch));
    }
    const std::vector<judges::JudgeAnswer> answers =
        fetches.empty() ? std::vector<judges::JudgeAnswer>{} : judges::FetchJudgesDirect(fetches);
    // Target, token and answer belong together by index; the second bound stops at the end of a
    // shorter answer list.
    for (size_t i = 0; i < targets.size() && i < answers.size(); ++i)
        probes.push_back(FromFetch(targets[i], tokens[i], answers[i], settings));
    if (ownThread.joinable()) {
        // The thread writes `own` without a lock, so it may be read only after this join.
        ownThread.join();
        // Put in front, so the own service comes first in the list given to the pool and in the
        // failure text.
        if (own)
            probes.insert(probes.begin(), std::move(*own));
    }

    // Needed before either return: the thread refers to `settings`, and destroying a std::thread
    // that is still joinable ends the program.
    ranges.join();
    ProbeOutcome outcome;
    // A cancelled probe returns an empty pool and sets no failure text, which keeps it apart from
    // a probe where no judge was usable. The pool pointer is set on both returns.
    if (cancel && cancel->Raised()) {
        outcome.pool = std::make_shared<judges::CJudgePool>(std::vector<LiveJudge>{},
                                                            std::vector<judging::IpAddress>{});
        return outcome;
    }
    // Has to wait for all the answers, since the second vote for an address may come from the last
    // judge.
    std::vector<judging::IpAddress> ownAddresses = OwnAddresses(probes);
    std::vector<LiveJudge> live;
    for (Probed& probed : probes) {
        // A judge that sees an unconfirmed address is dropped although it answered. With a single
        // untrusted judge no address gets a second vote, so that judge goes too, and the probe
        // ends with the failure text.
        if (probed.answered &&
            std::find(ownAddresses.begin(), ownAddresses.end(), *probed.seen) ==
                ownAddresses.end()) {
            probed.answered = false;
            probed.reason = "it sees this computer as " + probed.seen->ToString() +
                            ", which no other judge confirms";
        }
        if (!probed.answered) {
            Trace(TRACE_WARNING, "ProbeJudges: judge %s not used: %s",
                  probed.target.Describe().c_str(), probed.reason.c_str());
            continue;
        }
        LiveJudge judge;
        judge.target = probed.target;
        judge.kind = probed.kind;
        judge.showsHeaders = probed.showsHeaders;
        judge.ownHeaders = probed.ownHeaders;
        SetTunnelAddress(probed, judge);
        Trace(TRACE_INFO, "ProbeJudges: judge %s answers (%s), sees this computer as %s",
              judge.target.Describe().c_str(), judges::ReplyKindName(judge.kind),
              probed.seen->ToString().c_str());
        live.push_back(std::move(judge));
    }
    for (const judging::IpAddress& address : ownAddresses)
        Trace(TRACE_INFO, "ProbeJudges: this computer's own address is %s",
              address.ToString().c_str());
    if (live.empty())
        outcome.failure = FailureText(probes, rejected.size());
    // Both lists are moved away here, so the traces and the test for an empty list have to come
    // first.
    outcome.pool = std::make_shared<judges::CJudgePool>(std::move(live), std::move(ownAddresses));
    return outcome;
}
