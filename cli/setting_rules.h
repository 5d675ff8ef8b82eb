#pragma once

#include <string>
#include <string_view>
#include <vector>

// The settings a user may read and change from a terminal: every key the defaults pass keeps,
// each with the check the Options pages make before they store it (or, for keys the window
// never edits, what the program can use).

enum class SettingCheck {
    kFlag,            // 0 or 1
    kNonNegative,     // a whole number, 0 or more
    kPositive,        // a whole number, 1 or more
    kPort,            // 1 to 65535
    kSelectionType,   // 0 manual proxy, 1 search
    kSocksType,       // 4 or 5
    kTraceLevel,      // 10, 20, 30 or 40
    kInteger,         // any whole number the dialogs read
    kText,            // any text
    kNumericAddress,  // empty, or a numeric IPv4 or IPv6 address (the socksifier takes no name)
    kPortList,        // "80,1080"
    kCountryCodes,    // two-letter codes of the country list, one per line
    kHost,            // a host name or address: no blanks, not empty
    kOptionalHost,    // kHost, or empty for none (ContentHost: no own validation service)
    kJudgeUrls,       // http:// or https:// URLs, one a line, each with at most one "%s"
    kMinimumLevel,    // "anonymous" or "elite"
    kPublicKey,       // empty, or an Ed25519 public key in base64 (44 characters)
    kIsolation,       // "auto", "sealed" or "hook"
};

struct SettingRule {
    const char* key;
    SettingCheck check;
};

// Every rule, in the order the defaults pass writes the keys.
const std::vector<SettingRule>& SettingRules();

// The rule of `key` (exact, case-sensitive, as the settings file spells it), or null.
const SettingRule* FindSettingRule(std::string_view key);

// Empty when `value` passes the rule; otherwise what it must be ("a port from 1 to 65535").
std::string CheckSettingValue(const SettingRule& rule, const std::string& value);

// Whether the rule stores a number rather than text.
bool IsNumberSetting(const SettingRule& rule);
