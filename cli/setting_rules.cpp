/*
 * Ties setting keys to kinds of check and judges a value, given as text, by its kind.
 * CheckSettingValue() first asks whether the kind is numeric: a number is parsed and then
 * range-checked, while other values go to the text checks. On both paths an empty result means
 * that the value passes, and a non-empty one is a phrase saying what the value must be. The table
 * is built once and then only read, so a rule found by FindSettingRule() can be kept while the
 * program runs.
 */
#include "cli/setting_rules.h"

#include <algorithm>

#include "judges/judge_pool.h"
#include "judging/answer_signature.h"
#include "launch/launch_isolation.h"
#include "platform/numeric_address.h"
#include "shell/number_text.h"
#include "shell/string_format.h"
#include "verify/country_list.h"

namespace {

using enum SettingCheck;

// Names the text kinds and takes the rest for numbers. A new text kind has to be added here, or
// CheckSettingValue() would parse its values as numbers and never reach their own check.
bool IsNumberCheck(SettingCheck check) {
    switch (check) {
        case kText:
        case kNumericAddress:
        case kPortList:
        case kCountryCodes:
        case kHost:
        case kOptionalHost:
        case kJudgeUrls:
        case kMinimumLevel:
        case kPublicKey:
        case kIsolation:
            return false;
        default:
            return true;
    }
}

// Takes a number that has already been parsed. kInteger has no case and ends in the default, so
// whatever number the parser accepted passes.
std::string CheckNumber(SettingCheck check, int number) {
    switch (check) {
        case kFlag:
            return number == 0 || number == 1 ? "" : "0 or 1";
        case kNonNegative:
            return number >= 0 ? "" : "a whole number, 0 or more";
        case kPositive:
            return number >= 1 ? "" : "a whole number, 1 or more";
        case kPort:
            return number >= 1 && number <= 65535 ? "" : "a port from 1 to 65535";
        case kSelectionType:
            return number == 0 || number == 1 ? "" : "0 (the proxy given) or 1 (search)";
        case kSocksType:
            return number == 4 || number == 5 ? "" : "4 (SOCKS4) or 5 (SOCKS5)";
        case kTraceLevel:
            return number == 10 || number == 20 || number == 30 || number == 40
                       ? ""
                       : "10, 20, 30 or 40";
        default:
            return "";
    }
}

// Compares exactly, so a code whose letter case differs from the list's does not match. The global
// country list has to be loaded first: with no entries the loop finds nothing and the code is
// refused.
bool IsCountryCode(const std::string& code) {
    for (int i = 0; i < countryList.GetCount(); ++i) {
        if (countryList.GetCode(i) == code)
            return true;
    }
    return false;
}

// Stops at the first unknown code and quotes it in the message. Empty lines do not count:
// "DE\nNL\n" gives the two codes DE and NL, and an empty value gives none and passes.
std::string CheckCountryCodes(const std::string& value) {
    for (const std::string& code : SplitSkippingEmpty(value, "\r\n")) {
        if (!IsCountryCode(code))
            return "country codes of the country list, one per line ('" + code + "' is not one)";
    }
    return "";
}

}  // namespace

// The static table is built on the first call; C++ lets one thread build it while others that
// arrive meanwhile wait.
const std::vector<SettingRule>& SettingRules() {
    static const std::vector<SettingRule> rules = {
        {"Version", kNonNegative},
        {"InstallPath", kText},
        {"ActiveSOCKSAddress", kNumericAddress},
        {"ActiveSOCKSPort", kPort},
        {"ActiveSOCKSType", kSocksType},
        {"ProxySelectionType", kSelectionType},
        {"ProxyListingURLs", kText},
        {"URLListPosition", kNonNegative},
        {"ProxyEntryPosition", kNonNegative},
        {"StartFromFirst", kFlag},
        {"CountryFilterAdvanced", kCountryCodes},
        {"SocksifierLogEnabled", kFlag},
        {"SocksifierLogFile", kText},
        {"SocksifierLogLevel", kInteger},
        {"ResolveDNS", kFlag},
        {"LogTraffic", kFlag},
        {"AddToCaptionText", kFlag},
        {"ShowMessages", kFlag},
        {"CountryFilterEnabled", kFlag},
        {"SocksifierSelection", kInteger},
        {"NetworkTimeout", kNonNegative},
        {"Maxt", kPositive},
        {"Log", kFlag},
        {"ContentHost", kOptionalHost},
        {"ContentPort", kPort},
        {"NumSuccessChecks", kPositive},
        {"AppCmdLine", kText},
        {"SocksTypeFilter", kInteger},
        {"WebBrowserPath", kText},
        {"Port1080Only", kFlag},
        {"CheckNewVersions", kFlag},
        {"DetailedLog", kTraceLevel},
        {"ProxyRandomization", kFlag},
        {"WarnAboutFirewall", kFlag},
        {"ShowIPRequestURL", kText},
        {"UseFastHttpProxy", kFlag},
        {"FastHttpProxyRequest", kText},
        {"FastHttpProxyRequestCountry", kText},
        {"FastHttpProxyHost", kHost},
        {"FastHttpProxyPortFilterEnabled", kFlag},
        {"FastHttpProxyPortFilter", kPortList},
        {"RequireHttpSslProxy", kFlag},
        {"UseVendorProxies", kFlag},
        {"UseCustomProxies", kFlag},
        {"VendorHTTPListRequest", kText},
        {"VendorSOCKSListRequest", kText},
        {"ValidationURLs", kJudgeUrls},
        {"GeoIPFile", kText},
        {"GeoIP6File", kText},
        {"MinimumAnonymity", kMinimumLevel},
        {"RefuseUnverified", kFlag},
        {"JudgePublicKey", kPublicKey},
        {"LaunchIsolation", kIsolation},
    };
    return rules;
}

const SettingRule* FindSettingRule(std::string_view key) {
    const auto& rules = SettingRules();
    // rule.key is a plain character pointer, but comparing it with a string_view compares the
    // characters, not the addresses.
    const auto found = std::find_if(rules.begin(), rules.end(),
                                    [&](const SettingRule& rule) { return rule.key == key; });
    // The result points into the static table, so the caller must not free it.
    return found == rules.end() ? nullptr : &*found;
}

bool IsNumberSetting(const SettingRule& rule) {
    return IsNumberCheck(rule.check);
}

std::string CheckSettingValue(const SettingRule& rule, const std::string& value) {
    if (IsNumberCheck(rule.check)) {
        // A number can fail in two ways. Text the parser refuses gets "a whole number"; 70000 for
        // a kPort setting parses, then fails the range with "a port from 1 to 65535".
        int number = 0;
        if (!ParseDialogInt(value, number))
            return "a whole number";
        return CheckNumber(rule.check, number);
    }
    // kText is the one text kind without a case here, so its values pass unchecked through the
    // default.
    switch (rule.check) {
        case kNumericAddress:
            return value.empty() || platform::IsNumericAddress(value)
                       ? ""
                       : "a numeric IPv4 or IPv6 address (the socksifier takes no host name)";
        case kPortList:
            return IsValidPortList(value) ? "" : "ports from 1 to 65535, separated by commas";
        case kCountryCodes:
            return CheckCountryCodes(value);
        case kHost:
            // The slash is refused along with blanks and line ends, which keeps out a whole URL or
            // a host with a path. kOptionalHost below differs only in letting an empty value pass.
            return !value.empty() && value.find_first_of(" \t\r\n/") == std::string::npos
                       ? ""
                       : "a host name or address";
        case kOptionalHost:
            return value.find_first_of(" \t\r\n/") == std::string::npos
                       ? ""
                       : "a host name or address, or nothing for none";
        case kJudgeUrls: {
            // The parser is called just for its list of rejected entries, and the targets it
            // accepts are dropped. One bad entry is enough to refuse the whole value; the message
            // quotes the first.
            std::vector<std::string> rejected;
            judges::ParseJudgeTargets(value, &rejected);
            return rejected.empty() ? ""
                                    : "http:// or https:// URLs, one a line, each with at most "
                                      "one %s for the check's token ('" +
                                          rejected.front() + "' is not one)";
        }
        case kMinimumLevel:
            return value == "anonymous" || value == "elite" ? "" : "anonymous or elite";
        case kPublicKey:
            return value.empty() || judging::IsPublicKeyText(value)
                       ? ""
                       : "an Ed25519 public key in base64, as veilstrand-judge --new-key prints "
                         "it, or nothing";
        case kIsolation: {
            // Only the parser's yes or no matters; the setting it writes here is thrown away.
            IsolationSetting unused = IsolationSetting::kAuto;
            return ParseIsolationSetting(value, unused) ? "" : "auto, sealed or hook";
        }
        default:
            return "";
    }
}
