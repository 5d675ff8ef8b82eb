/*
 * Reads the configured judge URLs and deals the live judges out to concurrent checks.
 * ParseJudgeTargets turns configuration lines into targets; the pool is then built from the judges
 * that answered. A check takes a judge from Next and hands the same pointer back to Report, which
 * keeps the failure run and may mark the judge as dropped, so that Next passes over it. The list
 * itself does not change after construction, and the shared counters and flags are atomic, so
 * neither call takes a lock.
 */
#include "judges/judge_pool.h"

#include <curl/curl.h>

#include "shell/tracer.h"
#include "web/curl_handles.h"

namespace judges {
namespace {

// Stripping '\r' too lets lists with CRLF line ends parse like any other.
std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return {};
    // Takes over the text curl allocated; the returned string is copied from it before owned goes
    // out of scope. An empty result stands for a missing part as well as for an error.
    const CurlText owned(text);
    return text;
}

// Scheme, host and port of `url`, read with curl's URL parser: the same reading libcurl gives
// it when it fetches.
bool ReadTarget(const std::string& url, JudgeTarget& target) {
    const CurlUrl parsed(curl_url());
    // "%s" is no valid escape: parse the URL as it will be asked, with a token in its place.
    std::string probe = url;
    if (const size_t mark = probe.find("%s"); mark != std::string::npos)
        probe.replace(mark, 2, "token");
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, probe.c_str(), 0) != CURLUE_OK)
        return false;
    const std::string scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        return false;
    std::string host = UrlPart(parsed.get(), CURLUPART_HOST);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (host.empty() || port.empty())
        return false;
    // The target is written only after every check has passed, and it keeps the configured URL
    // with its "%s", not the probe text.
    target.urlTemplate = url;
    target.host = host;
    target.port = static_cast<uint16_t>(std::stoi(port));
    target.https = scheme == "https";
    return true;
}

size_t Count(std::string_view text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

std::string JudgeTarget::Describe() const {
    if (ownExchange)
        return host + ":" + std::to_string(port) + " (own validation service)";
    return urlTemplate;
}

std::vector<JudgeTarget> ParseJudgeTargets(std::string_view lines,
                                           std::vector<std::string>* rejected) {
    std::vector<JudgeTarget> targets;
    while (!lines.empty()) {
        const size_t end = lines.find('\n');
        const std::string line(Trim(lines.substr(0, end)));
        // The last line may lack a newline; then all that is left is removed, which ends the loop.
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        JudgeTarget target;
        if (Count(line, "%s") <= 1 && ReadTarget(line, target))
            targets.push_back(std::move(target));
        else if (rejected)
            rejected->push_back(line);
    }
    return targets;
}

CJudgePool::CJudgePool(std::vector<LiveJudge> live, std::vector<judging::IpAddress> ownAddresses)
    : own_(std::move(ownAddresses)) {
    for (LiveJudge& judge : live) {
        // Each slot is allocated on its own because its atomics cannot be moved, and because Next
        // hands out pointers into it that Report later compares.
        auto slot = std::make_unique<Slot>();
        slot->judge = std::move(judge);
        judges_.push_back(std::move(slot));
    }
    live_.store(judges_.size());
}

bool CJudgePool::Meets(const Slot& slot, Need need) const {
    const LiveJudge& judge = slot.judge;
    switch (need) {
        case Need::kTunnel:
            return judge.ipv4 != 0;
        case Need::kSeesHeaders:
            // Over HTTPS an HTTP proxy only tunnels (CONNECT): the headers it adds to plain
            // requests show only to a plain-HTTP judge.
            return !judge.target.https &&
                   (judge.showsHeaders || judge.target.ownExchange ||
                    judge.kind == ReplyKind::kAnswerLine);
        case Need::kAny:
            return true;
    }
    return false;
}

const LiveJudge* CJudgePool::Next(Need need) {
    const size_t count = judges_.size();
    if (count == 0)
        return nullptr;
    // Each call takes the next starting place: with three judges, turn 4 tries indexes 1, 2 and 0.
    // Dropped or unsuitable judges are stepped over, and one full round without a match gives
    // null.
    const size_t start = turn_.fetch_add(1);
    for (size_t i = 0; i < count; ++i) {
        const Slot& slot = *judges_[(start + i) % count];
        if (!slot.dropped.load() && Meets(slot, need))
            return &slot.judge;
    }
    return nullptr;
}

void CJudgePool::Report(const LiveJudge* judge, bool judgeFault) {
    for (const auto& slot : judges_) {
        // Judges are matched by address, not by content, so a copy of a LiveJudge or a null
        // pointer changes nothing.
        if (&slot->judge != judge)
            continue;
        if (!judgeFault) {
            slot->failuresInRow.store(0);
            // The stored total includes this answer, so a judge's own success is not taken for
            // another's. If it stores 11 and the total is still 11 after eight failures, nobody
            // else answered and it stays; at 12 it can be dropped.
            slot->answersAtLastAnswer.store(answersTotal_.fetch_add(1) + 1);
            return;
        }
        const int failures = slot->failuresInRow.fetch_add(1) + 1;
        const bool othersAnswered = answersTotal_.load() > slot->answersAtLastAnswer.load();
        if (failures < kDropAfterFailures || !othersAnswered || slot->dropped.load())
            return;
        // Of several threads reporting failures at once, only the one that sets the flag goes on
        // to lower the count.
        if (slot->dropped.exchange(true))
            return;
        // Never the last one: without judges no check could pass at all.
        for (size_t live = live_.load();;) {
            // A failed exchange reloads live, so the test runs on the current count. If two
            // threads drop the last two judges together, one lowers 2 to 1 and the other then sees
            // 1 and takes its flag back.
            if (live <= 1) {
                slot->dropped.store(false);
                return;
            }
            if (live_.compare_exchange_weak(live, live - 1))
                break;
        }
        Trace(TRACE_WARNING,
              "Judge %s dropped for this search: no answer to %d checks in a row while other "
              "judges answered",
              judge->target.Describe().c_str(), failures);
        return;
    }
}

}  // namespace judges
