#pragma once

#include <string>
#include <vector>

// The launcher's command line:
//   vss -f <configuration> -u <hook library> [-i sealed|hook] <application> [t...t]
//   vss --check-sealed

namespace vss {

// How the application is kept to the proxy: the preloaded hook, or a namespace of its own
// whose only way out is the relay.
enum class Isolation { Hook, Sealed };

struct LauncherArgs {
    bool checkSealed = false;  // --check-sealed: nothing else is set
    std::string config;
    std::string hook;
    Isolation isolation = Isolation::Hook;
    std::string application;
    std::vector<std::string> parameters;  // after removing the wrapping letters
};

// The caller wraps the application's parameters in a letter at each end (-new and "" arrive as
// "t-new", "t"), so the first character of the first and the last character of the last come
// off; with one parameter both come off the same one. Nothing else is dropped: a parameter this
// leaves empty was an empty argument.
std::vector<std::string> StripWrapperLetters(std::vector<std::string> parameters);

// Reads argv[1..]: "--check-sealed" alone; or "-f", "-u" and optionally "-i" ("sealed" or
// "hook"), each once with a value, in any order, then the application and its parameters.
// False with `error` set when something is missing or wrong.
bool ParseLauncherArgs(const std::vector<std::string>& arguments, LauncherArgs& out,
                       std::string& error);

}  // namespace vss
