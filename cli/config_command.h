#pragma once

#include <string>

// `veilstrand-cli config list|get KEY|set KEY VALUE`: the settings without the window.
struct ConfigArguments {
    enum class Action { kList, kGet, kSet, kReset };
    Action action = Action::kList;
    std::string key;
    std::string value;  // as typed: \n, \r, \t and \\ stand for themselves
};

// Exit status: 0 done, 1 the value could not be saved, 2 an unknown key or a bad value.
int RunConfigCommand(const ConfigArguments& arguments);
