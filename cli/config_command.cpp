/*
 * Carries out one config action on the stored settings and returns the exit status. Listing needs
 * no key, while the other actions first look up the key's rule and stop with status 2 if there is
 * none. Values cross the command line in escaped form: they are escaped when printed and unescaped
 * before being checked and stored. Results go to stdout and complaints to stderr, so output can be
 * piped.
 */
#include "cli/config_command.h"

#include <cstdio>

#include "cli/setting_rules.h"
#include "shell/default_configuration.h"
#include "shell/number_text.h"
#include "shell/settings.h"
#include "shell/string_format.h"

namespace {

constexpr int kDone = 0;
constexpr int kNotSaved = 1;
constexpr int kBadUsage = 2;

void Say(const std::string& text) {
    std::fprintf(stderr, "veilstrand-cli: %s\n", text.c_str());
}

std::string StoredValue(const SettingRule& rule) {
    return EscapeSettingValue(GetSettingString(rule.key, ""));
}

const SettingRule* KnownRule(const std::string& key) {
    const SettingRule* rule = FindSettingRule(key);
    if (rule == nullptr)
        Say("unknown setting '" + key + "' ('veilstrand-cli config list' shows them all)");
    return rule;
}

// Unescapes before checking, so the rule judges the text that would be stored, while the error
// message quotes what was typed. A rejected value returns before anything is written.
int Set(const SettingRule& rule, const std::string& typed) {
    const std::string value = UnescapeSettingValue(typed);
    const std::string wanted = CheckSettingValue(rule, value);
    if (!wanted.empty()) {
        Say(std::string("bad value for ") + rule.key + " '" + typed + "': it must be " + wanted);
        return kBadUsage;
    }
    TakeSettingsWriteFailure();  // only this write counts
    int number = 0;
    // Number settings go through the integer writer, so "1080" is passed on as the int 1080. If
    // the text does not parse as a number, it is written as a string instead.
    const bool saved = IsNumberSetting(rule) && ParseDialogInt(value, number)
                           ? WriteProfileInt(kSettingsSection, rule.key, number)
                           : WriteProfileString(kSettingsSection, rule.key, value.c_str());
    if (!saved) {
        const auto failure = TakeSettingsWriteFailure();
        Say(failure ? SettingsWriteFailureText(*failure)
                    : std::string("the setting could not be saved"));
        return kNotSaved;
    }
    return kDone;
}

// The value a new profile has.
int Reset(const SettingRule& rule) {
    TakeSettingsWriteFailure();  // only this write counts
    switch (ResetSettingToDefault(rule.key)) {
        case ResetResult::kDone:
            // Reads the setting back, because the user never typed the value that is now in force.
            std::printf("%s=%s\n", rule.key, StoredValue(rule).c_str());
            return kDone;
        case ResetResult::kUnknownKey:
            Say(std::string(rule.key) + " has no default of its own: it is the program's to set");
            return kBadUsage;
        case ResetResult::kNotSaved:
            break;
    }
    // Reached only from kNotSaved, since the other cases return. The failure may be absent, hence
    // the general message.
    const auto failure = TakeSettingsWriteFailure();
    Say(failure ? SettingsWriteFailureText(*failure) : std::string("the setting could not be saved"));
    return kNotSaved;
}

}  // namespace

int RunConfigCommand(const ConfigArguments& arguments) {
    using Action = ConfigArguments::Action;
    if (arguments.action == Action::kList) {
        for (const SettingRule& rule : SettingRules())
            std::printf("%s=%s\n", rule.key, StoredValue(rule).c_str());
        return kDone;
    }
    const SettingRule* rule = KnownRule(arguments.key);
    if (rule == nullptr)
        return kBadUsage;
    if (arguments.action == Action::kGet) {
        std::printf("%s\n", StoredValue(*rule).c_str());
        return kDone;
    }
    if (arguments.action == Action::kReset)
        return Reset(*rule);
    return Set(*rule, arguments.value);
}
