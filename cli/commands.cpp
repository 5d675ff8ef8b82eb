#include "cli/commands.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/counting_detector.h"
#include "cli/progress_line.h"
#include "cli/proxy_output.h"
#include "cli/search_monitor.h"
#include "engine/proxy_entry.h"
#include "engine/search_end.h"
#include "launch/attached_run.h"
#include "launch/socks_runner.h"
#include "platform/executable_lookup.h"
#include "shell/settings.h"
#include "shell/temp_files.h"
#include "shell/tracer.h"

namespace {

constexpr int kFound = 0;
constexpr int kNotFound = 1;
constexpr int kBadUsage = 2;
constexpr int kNoJudge = 3;  // no validation service answered: nothing could be checked
constexpr int kCannotStart = 127;

struct SearchOutcome {
    int found = 0;
    int signal = 0;  // the termination signal that ended it, or 0
    bool timedOut = false;
    bool started = true;
    // Set when nothing was found because no validation service answered at the start.
    std::string judgeFailure;
    // Why a search that ran to its end found nothing, with advice; "" otherwise.
    std::string endCause;
};

void Say(const std::string& text) {
    std::fprintf(stderr, "veilstrand-cli: %s\n", text.c_str());
}

std::string EndpointText(const std::string& address, int port) {
    return address + ":" + std::to_string(port);
}

// The line or the JSON object of a verified proxy.
std::string ProxyText(const ReportedProxy& proxy, bool json) {
    return json ? FormatProxyJson(proxy) : FormatProxyLine(proxy);
}

// One search with the stored settings, handing each verified proxy to `onFound` until
// `count` were found (0: no limit), the engine has nothing more, a signal or the time limit.
// Every engine thread has ended when it returns.
SearchOutcome Search(int count, int timeLimit, int signalFd,
                     const std::function<void(const ReportedProxy&, CProgressLine&)>& onFound) {
    SearchOutcome outcome;
    CProgressLine progress(::isatty(STDERR_FILENO) == 1);
    // The same proxy may stand in several lists; it is reported once.
    std::set<std::string> seen;
    auto engine = std::make_unique<CCountingDetector>();
    engine->LoadCountryFilter();
    {
        CSearchMonitor monitor(*engine, &progress, signalFd, timeLimit);
        if (!engine->StartSearch()) {
            // It may have stopped at the judges, which no list can mend.
            outcome.judgeFailure = engine->GetJudgeFailure();
            outcome.started = false;
        } else {
            while ((count == 0 || outcome.found < count) && engine->VerifyNextProxy()) {
                const ReportedProxy proxy{engine->GetProxyAddress(), engine->GetProxyPort(),
                                          engine->GetProxyType(), engine->GetProxyCountry(),
                                          engine->GetProxyVerdict()};
                if (!seen.insert(ProxyKey(proxy)).second)
                    continue;
                ++outcome.found;
                monitor.CountVerified();
                onFound(proxy, progress);
            }
            if (outcome.found == 0) {
                outcome.judgeFailure = engine->GetJudgeFailure();
                outcome.endCause =
                    DescribeSearchEnd(engine->GetSearchEnd(), SearchEndReader::CommandLine);
            }
        }
        monitor.Stop();
        progress.Finish(engine->Checked(), engine->Total(), outcome.found,
                        monitor.ElapsedSeconds());
        outcome.signal = monitor.Signal();
        outcome.timedOut = monitor.TimedOut();
    }
    // Joins the loader and the checkers; a check under way may hold it for a time-out.
    engine.reset();
    if (outcome.signal == 0)
        outcome.signal = TakeTerminationSignal(signalFd);
    if (!outcome.judgeFailure.empty() && outcome.signal == 0)
        Say(outcome.judgeFailure);
    else if (!outcome.started)
        Say("the search cannot be started (see the trace log)");
    else if (outcome.timedOut && outcome.signal == 0)
        Say("time limit of " + std::to_string(timeLimit) + " s reached");
    return outcome;
}

// A search that stopped at its time limit did not run to its end: what it saw is no cause.
std::string NotFoundText(const SearchOutcome& outcome) {
    if (outcome.timedOut || outcome.endCause.empty())
        return "no proxy found";
    return "no proxy found: " + outcome.endCause;
}

// The proxy a program runs through when none was given: see the usage of run.
int ChooseProxy(int signalFd, ReportedProxy& proxy) {
    const std::string address = GetSettingString("ActiveSOCKSAddress", "");
    const int port = GetProfileInt(kSettingsSection, "ActiveSOCKSPort", 1080);
    const int type = GetProfileInt(kSettingsSection, "ActiveSOCKSType", PROXY_TYPE_SOCKS5);
    const bool manual = GetProfileInt(kSettingsSection, "ProxySelectionType", 1) == 0;
    const bool socks = type == PROXY_TYPE_SOCKS4 || type == PROXY_TYPE_SOCKS5;

    if (manual) {
        if (address.empty() || !socks) {
            Say(address.empty() ? "manual proxy selection is on but no proxy is stored; give "
                                  "one with --proxy"
                                : "the stored proxy " + EndpointText(address, port) + " is " +
                                      ProxyTypeText(type) +
                                      ", which cannot carry a program's "
                                      "connections; give a SOCKS proxy with --proxy");
            return kBadUsage;
        }
        proxy = {address, port, type, "", {}};
        return kFound;
    }

    if (!address.empty() && socks) {
        CCountingDetector checker;
        checker.LoadCountryFilter();
        std::string country;
        CheckVerdict verdict;
        bool usable;
        int signalNumber;
        {
            CSearchMonitor monitor(checker, nullptr, signalFd, 0);
            usable = checker.CheckProxy(address.c_str(), port, type, country, &verdict);
            monitor.Stop();
            signalNumber = monitor.Signal();
        }
        if (signalNumber != 0)
            return 128 + signalNumber;
        if (usable) {
            proxy = {address, port, type, country, verdict};
            Say("using the stored proxy " + FormatProxyLine(proxy));
            return kFound;
        }
        // A search would ask the same services in vain.
        const std::string judgeFailure = checker.GetJudgeFailure();
        if (!judgeFailure.empty()) {
            Say(judgeFailure);
            return kNoJudge;
        }
        Say("the stored proxy " + EndpointText(address, port) + " failed its check; searching");
    }

    bool found = false;
    const SearchOutcome outcome =
        Search(1, 0, signalFd, [&](const ReportedProxy& p, CProgressLine&) {
            proxy = p;
            found = true;
        });
    if (outcome.signal != 0)
        return 128 + outcome.signal;
    if (!outcome.judgeFailure.empty())
        return kNoJudge;
    if (!found) {
        Say(NotFoundText(outcome));
        return kNotFound;
    }
    // As the selection dialog's OK in automatic mode: the next run starts from this one.
    WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", proxy.address.c_str());
    WriteProfileInt(kSettingsSection, "ActiveSOCKSPort", proxy.port);
    WriteProfileInt(kSettingsSection, "ActiveSOCKSType", proxy.type);
    Say("using " + FormatProxyLine(proxy));
    return kFound;
}

// Ends the socksifier runner on every way out of a run.
struct RunnerSession {
    ~RunnerSession() {
        if (created)
            socksRunner.TerminateSocksRunner();
    }
    bool created = false;
};

}  // namespace

int RunFindCommand(const FindArguments& arguments, int signalFd) {
    const bool json = arguments.json;
    const SearchOutcome outcome =
        Search(arguments.count, arguments.timeLimit, signalFd,
               [json](const ReportedProxy& proxy, CProgressLine& progress) {
                   progress.PrintResult(ProxyText(proxy, json));
               });
    if (outcome.signal != 0)
        return 128 + outcome.signal;
    if (!outcome.judgeFailure.empty())
        return kNoJudge;
    if (!outcome.started)
        return kNotFound;
    if (outcome.found == 0) {
        Say(NotFoundText(outcome));
        return kNotFound;
    }
    return kFound;
}

int RunCheckCommand(const CheckArguments& arguments, int signalFd) {
    CCountingDetector checker;
    checker.LoadCountryFilter();
    // A signal interrupts the check in flight; the loop then stops at once.
    CSearchMonitor monitor(checker, nullptr, signalFd, 0);
    const std::vector<int> types = arguments.type != 0
                                       ? std::vector<int>{arguments.type}
                                       : std::vector<int>{PROXY_TYPE_SOCKS4, PROXY_TYPE_SOCKS5};
    std::string reported;
    std::string tried;
    std::string judgeFailure;
    for (const int type : types) {
        std::string country;
        CheckVerdict verdict;
        const bool usable =
            checker.CheckProxy(arguments.address.c_str(), arguments.port, type, country, &verdict);
        if (monitor.Signal() != 0)
            break;
        if (usable) {
            const ReportedProxy proxy{arguments.address, arguments.port, type, country, verdict};
            std::printf("%s\n", ProxyText(proxy, arguments.json).c_str());
            return kFound;
        }
        // No type can pass without a validation service.
        judgeFailure = checker.GetJudgeFailure();
        if (!judgeFailure.empty())
            break;
        if (!country.empty() && country != "Unknown")
            reported = country;
        tried += (tried.empty() ? "" : " or ") + ProxyTypeText(type);
    }
    monitor.Stop();
    if (monitor.Signal() != 0)
        return 128 + monitor.Signal();
    if (!judgeFailure.empty()) {
        Say(judgeFailure);
        return kNoJudge;
    }
    Say(EndpointText(arguments.address, arguments.port) + " is not usable as " + tried +
        (reported.empty() ? "" : " (country: " + reported + ")"));
    return kNotFound;
}

int RunRunCommand(const RunArguments& arguments, int signalFd) {
    // Found before anything else: no search for a program that cannot start.
    const std::string& name = arguments.program.front();
    const std::string program =
        name.find('/') != std::string::npos ? name : platform::FindInPath(name);
    if (program.empty() || !platform::IsExecutableFile(program)) {
        Say("cannot run '" + name + "': no such program");
        return kCannotStart;
    }
    if (GetProfileInt(kSettingsSection, "SocksifierSelection", 0) != 0)
        Trace(TRACE_INFO, "SocksCap is selected; the command line always uses the socksifier");

    RunnerSession session;
    Trace(TRACE_INFO, "Initializing socksifiers");
    if (!socksRunner.CreateInstance()) {
        Trace(TRACE_ERROR, "Failed to initialize socksifiers, exiting");
        const std::string refusal = TempDirectoryRefusal();
        Say(refusal.empty() ? "the socksifier cannot be set up (see the trace log)" : refusal);
        return kCannotStart;
    }
    session.created = true;

    ReportedProxy proxy;
    if (arguments.proxyGiven) {
        proxy = {arguments.address, arguments.port, arguments.type, "", {}};
    } else {
        const int chosen = ChooseProxy(signalFd, proxy);
        if (chosen != kFound)
            return chosen;
    }

    Trace(TRACE_INFO, "Running application: %s through %s:%d (type %d)", program.c_str(),
          proxy.address.c_str(), proxy.port, proxy.type);
    const std::vector<std::string> programArguments(arguments.program.begin() + 1,
                                                    arguments.program.end());
    const int status = RunSocksifiedAndWait(socksRunner, proxy.address, proxy.port, proxy.type,
                                            program, programArguments, arguments.isolation);
    Trace(TRACE_INFO, "Application ended with status %d", status);
    return status < 0 ? kCannotStart : status;
}
