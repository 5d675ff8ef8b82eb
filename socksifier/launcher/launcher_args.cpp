#include "socksifier/launcher/launcher_args.h"

namespace vss {

std::vector<std::string> StripWrapperLetters(std::vector<std::string> parameters) {
    if (parameters.empty())
        return parameters;
    std::string& first = parameters.front();
    if (!first.empty())
        first.erase(0, 1);
    std::string& last = parameters.back();
    if (!last.empty())
        last.pop_back();
    return parameters;
}

bool ParseLauncherArgs(const std::vector<std::string>& arguments, LauncherArgs& out,
                       std::string& error) {
    out = LauncherArgs{};
    bool haveConfig = false;
    bool haveHook = false;
    std::size_t at = 0;
    while (at < arguments.size() && (arguments[at] == "-f" || arguments[at] == "-u")) {
        const bool config = arguments[at] == "-f";
        if ((config && haveConfig) || (!config && haveHook)) {
            error = "option " + arguments[at] + " given twice";
            return false;
        }
        if (at + 1 >= arguments.size() || arguments[at + 1].empty()) {
            error = "option " + arguments[at] + " needs a value";
            return false;
        }
        (config ? out.config : out.hook) = arguments[at + 1];
        (config ? haveConfig : haveHook) = true;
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
    out.parameters = StripWrapperLetters(std::vector<std::string>(
        arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end()));
    return true;
}

}  // namespace vss
