/*
 * Turns the stored isolation text and the launcher's answer into a launch mode, and words the
 * outcome for the user. The functions keep no state, so the same input gives the same result. A
 * reason cleaned up by InterpretSealedCheck passes unchanged through PlanLaunch, and its caller
 * hands it on to FallbackNotice or puts it in the record that DescribeLaunch prints.
 */
#include "launch/launch_isolation.h"

#include <cstring>

// Compares against IsolationSettingText, so reading and writing share one spelling; a new setting
// must also join this list. Without a match `setting` keeps its old value.
bool ParseIsolationSetting(const std::string& text, IsolationSetting& setting) {
    for (const IsolationSetting candidate :
         {IsolationSetting::kAuto, IsolationSetting::kSealed, IsolationSetting::kHook}) {
        if (text == IsolationSettingText(candidate)) {
            setting = candidate;
            return true;
        }
    }
    return false;
}

const char* IsolationSettingText(IsolationSetting setting) {
    switch (setting) {
        case IsolationSetting::kSealed:
            return "sealed";
        case IsolationSetting::kHook:
            return "hook";
        case IsolationSetting::kAuto:
            break;
    }
    return "auto";
}

IsolationSetting EffectiveIsolation(bool stored, const std::string& value) {
    if (!stored)
        return IsolationSetting::kHook;
    // The match is exact: a stored "Sealed" or an empty text ends as kAuto, while an absent key
    // has already given kHook.
    IsolationSetting setting = IsolationSetting::kAuto;
    return ParseIsolationSetting(value, setting) ? setting : IsolationSetting::kAuto;
}

SealedCheck InterpretSealedCheck(int exitStatus, const std::string& errorText, int startError) {
    if (exitStatus == 0)
        return {true, ""};
    if (exitStatus < 0)
        return {false, std::string("the launcher could not be started (") +
                           std::strerror(startError) + ")"};
    // Without a newline find gives npos and the whole text is kept. "vss: no namespaces\r\nmore"
    // becomes "no namespaces".
    std::string line = errorText.substr(0, errorText.find('\n'));
    if (line.starts_with("vss: "))
        line.erase(0, 5);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    // A launcher that ends silently still needs a reason, since the notices print it: status 137
    // gives "the launcher's check failed with exit status 137".
    if (line.empty())
        line = "the launcher's check failed with exit status " + std::to_string(exitStatus);
    return {false, line};
}

// A fixed setting wins without a look at `check`, so kSealed stays sealed even after a failed
// check. Only kAuto can fall back, and there a null `check` counts as unavailable.
LaunchPlan PlanLaunch(IsolationSetting setting, const SealedCheck* check) {
    switch (setting) {
        case IsolationSetting::kSealed:
            return {LaunchMode::kSealed, false, ""};
        case IsolationSetting::kHook:
            return {LaunchMode::kHook, false, ""};
        case IsolationSetting::kAuto:
            break;
    }
    if (check && check->available)
        return {LaunchMode::kSealed, false, ""};
    return {LaunchMode::kHook, true, check ? check->reason : "the launcher was not asked"};
}

std::string FallbackNotice(const std::string& reason) {
    return "sealed launch unavailable (" + reason +
           "); programs start with the hook library instead";
}

namespace {

std::string ProxyText(const LaunchRecord& record) {
    const char* type = record.version == 1 ? "HTTP" : record.version == 4 ? "SOCKS4" : "SOCKS5";
    // A numeric address holds a colon only when it is IPv6; the brackets keep its end apart from
    // the port, as in "[2001:db8::7]:1080".
    const bool v6 = record.server.find(':') != std::string::npos;
    return std::string(type) + " proxy " + (v6 ? "[" + record.server + "]" : record.server) + ":" +
           std::to_string(record.port);
}

std::string ProgramName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string DescribeLaunch(const LaunchRecord& record) {
    std::string text = ProgramName(record.application) + ": ";
    switch (record.route) {
        case LaunchRoute::kSealed:
            text += "sealed, its only way out is the " + ProxyText(record);
            break;
        case LaunchRoute::kHooked:
            text += "hooked (not sealed), through the " + ProxyText(record);
            break;
        case LaunchRoute::kSocksCap:
            text += "through SocksCap (not sealed) and the " + ProxyText(record);
            break;
        case LaunchRoute::kHttpProxy:
            text += "given the " + ProxyText(record) + " for its own process (not sealed)";
            break;
    }
    if (!record.fallbackReason.empty())
        text += "; sealed launch unavailable: " + record.fallbackReason;
    return text;
}
