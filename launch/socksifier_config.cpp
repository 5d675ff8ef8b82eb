/*
 * Builds the text and arguments for starting the socksifier's launcher by plain concatenation.
 * Param writes one configuration entry with its value escaped, and BuildSocksifierConfig strings
 * the entries together in a fixed order. The two launcher builders take the configuration's path,
 * not its text; one gives separate arguments, the other a single line.
 */
#include "launch/socksifier_config.h"

namespace {

// One pass over the input, so the ampersand of an inserted entity is not escaped again: a<b&c
// becomes a&lt;b&amp;c.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The value stands in single quotes, which is why XmlEscaped must cover the apostrophe. The name
// is not escaped, so it has to be a plain word.
std::string Param(const char* name, const std::string& value) {
    return std::string(11, ' ') + "<param name='" + name + "' value='" + XmlEscaped(value) +
           "'/>\r\n";
}

// A literal 0 picks this overload by exact match, not the string one through a null pointer.
std::string Param(const char* name, int value) {
    return Param(name, std::to_string(value));
}

}  // namespace

std::string BuildSocksifierConfig(const SocksifierSettings& settings, const std::string& server,
                                  int port, int version) {
    std::string text = "<?xml version='1.0' encoding='ISO-8859-1' ?>\r\n";
    text += "   <freecap>\r\n";
    text += "       <Main>\r\n";
    text += Param("Log", settings.logEnabled);
    text += Param("LogFile", settings.logFile);
    text += Param("LogLevel", settings.logLevel);
    text += Param("LogTraffic", settings.logTraffic);
    text += Param("OneInstance", 0);
    text += Param("SysStartup", 0);
    text += Param("RunTray", 0);
    text += Param("MinimizeToTray", 0);
    text += Param("ResolveDNS", settings.resolveDns);
    // Left out altogether when empty, unlike LogFile, which is then written with an empty value.
    if (!settings.browserProfiles.empty())
        text += Param("BrowserProfiles", settings.browserProfiles);
    text += Param("AddToCaptionText", 0);
    text += Param("ShowMessages", 0);
    text += Param("ViewStyle", 0);
    text += Param("Width", 589);
    text += Param("Height", 449);
    text += Param("Left", 396);
    text += Param("Top", 149);
    text += "       </Main>\r\n";
    text += "   <sockschain>\r\n";
    text += "       <server name='0'>\r\n";
    text += Param("Server", server);
    text += Param("Port", port);
    text += Param("Version", version);
    text += Param("Login", "");
    text += Param("Socks4Ident", "");
    text += Param("Password", "");
    text += Param("Auth", 0);
    text += Param("HttpUser", "");
    text += Param("HttpPass", "");
    text += Param("HttpAuth", 0);
    text += Param("InUse", 1);
    text += "       </server>\r\n";
    text += "   </sockschain>\r\n";
    text += "</freecap>\r\n";
    return text;
}

// No separator is added, so the directory must end with one: /tmp/ and tick 4294967295 give
// /tmp/-1.
std::string SocksifierConfigPath(const std::string& directory, uint32_t tick) {
    return directory + std::to_string(static_cast<int32_t>(tick));
}

std::vector<std::string> BuildLauncherArgv(const std::string& launcher, const std::string& config,
                                           const std::string& hook, const std::string& application,
                                           const std::vector<std::string>& parameters,
                                           LaunchMode mode) {
    std::vector<std::string> argv = {launcher, "-f", config, "-u", hook};
    // The hook is the launcher's default: a launcher that predates the choice takes it too.
    if (mode == LaunchMode::kSealed)
        argv.insert(argv.end(), {"-i", "sealed"});
    argv.push_back(application);
    const size_t first = argv.size();
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    if (!parameters.empty()) {
        // A single parameter gets both letters, so x becomes txt; a and b become ta and bt.
        argv[first] = "t" + argv[first];
        argv.back() += "t";
    }
    return argv;
}

// The parameters are one text put in as it is: "a b" becomes "ta bt". The other parts are quoted
// but not escaped, so a double quote inside one would end its quoted part early.
std::string BuildLauncherCommandLine(const std::string& launcher, const std::string& config,
                                     const std::string& hook, const std::string& application,
                                     const std::string& parameters) {
    std::string line =
        "\"" + launcher + "\" -f \"" + config + "\" -u \"" + hook + "\" \"" + application + "\"";
    if (!parameters.empty())
        line += " t" + parameters + "t";
    return line;
}
