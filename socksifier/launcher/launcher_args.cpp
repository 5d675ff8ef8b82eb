/*
 * Turns the launcher's argument list into a LauncherArgs. Options are consumed in pairs until the
 * first argument that is not -f, -u or -i; that one is the application, and the rest passes
 * through StripWrapperLetters. On failure the result may be partly filled, so callers must look at
 * the return value first.
 */
#include "socksifier/launcher/launcher_args.h"

namespace vss {

std::vector<std::string> StripWrapperLetters(std::vector<std::string> parameters) {
    if (parameters.empty())
        return parameters;
    std::string& first = parameters.front();
    if (!first.empty())
        first.erase(0, 1);
    std::string& last = parameters.back();
    // With one parameter, last is the same string as first: "t-newt" has become "-newt" and now
    // becomes "-new". A lone "t" is already empty by now, and pop_back on an empty string is
    // undefined.
    if (!last.empty())
        last.pop_back();
    return parameters;
}

bool ParseLauncherArgs(const std::vector<std::string>& arguments, LauncherArgs& out,
                       std::string& error) {
    out = LauncherArgs{};
    if (!arguments.empty() && arguments[0] == "--check-sealed") {
        if (arguments.size() > 1) {
            error = "--check-sealed takes nothing else";
            return false;
        }
        out.checkSealed = true;
        return true;
    }
    bool haveConfig = false;
    bool haveHook = false;
    bool haveIsolation = false;
    std::size_t at = 0;
    // Stopping at the application leaves its own parameters alone, even one that reads "-f".
    while (at < arguments.size() &&
           (arguments[at] == "-f" || arguments[at] == "-u" || arguments[at] == "-i")) {
        const std::string& option = arguments[at];
        // A reference, so that setting have at the end of the pass marks the flag of this very
        // option.
        bool& have = option == "-f" ? haveConfig : option == "-u" ? haveHook : haveIsolation;
        if (have) {
            error = "option " + option + " given twice";
            return false;
        }
        if (at + 1 >= arguments.size() || arguments[at + 1].empty()) {
            error = "option " + option + " needs a value";
            return false;
        }
        const std::string& value = arguments[at + 1];
        if (option == "-f") {
            out.config = value;
        } else if (option == "-u") {
            out.hook = value;
        } else if (value == "sealed" || value == "hook") {
            out.isolation = value == "sealed" ? Isolation::Sealed : Isolation::Hook;
        } else {
            error = "option -i takes sealed or hook, not " + value;
            return false;
        }
        have = true;
        at += 2;
    }
    if (!haveConfig) {
        error = "no configuration file (-f)";
        return false;
    }
    if (!haveHook) {
        error = "no hook library (-u)";
        return false;
    }
    if (at >= arguments.size() || arguments[at].empty()) {
        error = "no application";
        return false;
    }
    out.application = arguments[at];
    // For -f c -u h app t-newt, at is 4 and the parameters start at index 5; with none, the range
    // is empty.
    out.parameters = StripWrapperLetters(std::vector<std::string>(
        arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end()));
    return true;
}

}  // namespace vss
