#pragma once

#include <string>
#include <vector>

// The launcher's command line: vss -f <configuration> -u <hook library> <application> [t...t]

namespace vss {

struct LauncherArgs {
    std::string config;
    std::string hook;
    std::string application;
    std::vector<std::string> parameters;  // after removing the wrapping letters
};

// The caller wraps the application's parameters in a letter at each end (-new and "" arrive as
// "t-new", "t"), so the first character of the first and the last character of the last come
// off; with one parameter both come off the same one. Nothing else is dropped: a parameter this
// leaves empty was an empty argument.
std::vector<std::string> StripWrapperLetters(std::vector<std::string> parameters);

// Reads argv[1..]: "-f" and "-u", each once with a value, in either order, then the
// application and its parameters. False with `error` set when something is missing.
bool ParseLauncherArgs(const std::vector<std::string>& arguments, LauncherArgs& out,
                       std::string& error);

}  // namespace vss
