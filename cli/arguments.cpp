/*
 * Turns the words of a command line into a CliArguments, or into one sentence saying what is wrong
 * with them. ParseArguments resets the result, picks the command from the first word and hands the
 * whole list to that command's parser, which starts at the second word. Parsers return false as
 * soon as they set `error`, and by then the result may be partly filled, so it is to be used only
 * after true. Option values pass through TakeValue, which moves the caller's index, and are then
 * checked by the number, type or endpoint parsers.
 */
#include "cli/arguments.h"

#include <cctype>

#include "platform/numeric_address.h"

namespace {

constexpr int kMaxCount = 1000000;
// 604800 seconds, one week. ParseNumber refuses more than nine digits whatever the maximum, so
// neither limit can usefully be raised beyond that.
constexpr int kMaxTimeLimit = 7 * 24 * 3600;

// The cast is needed because isalnum() is undefined for negative values, which a plain char can
// have for bytes above 127.
bool IsHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// Splits "--name=value"; the value comes from the next argument otherwise.
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, std::string& error) {
    // The caller has already matched args[i] with IsOption, so without an '=' the argument is the
    // bare name.
    const std::string& arg = args[i];
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
        arg[name.size()] == '=') {
        // The value may be empty: "--count=" succeeds here and is refused later by ParseNumber.
        value = arg.substr(name.size() + 1);
        return true;
    }
    if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
    }
    // The index stops on the value, and the caller's loop then steps past it. The next word is
    // taken even if it looks like an option: in "--count --json" the value is "--json", which then
    // fails as a number.
    value = args[++i];
    return true;
}

// Whether `arg` is `name` or "name=...".
bool IsOption(const std::string& arg, const std::string& name) {
    // Requiring '=' right after the name keeps "--counter" from passing as "--count".
    return arg == name || (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
                           arg[name.size()] == '=');
}

// The port of "ADDRESS:PORT" `text`.
bool ParsePort(const std::string& text, const std::string& portText, int& port,
               std::string& error) {
    if (ParseNumber(portText, 1, 65535, port))
        return true;
    error =
        "bad ADDRESS:PORT '" + text + "': port '" + portText + "' is not a number from 1 to 65535";
    return false;
}

bool SplitAtLastColon(const std::string& text, std::string& host, std::string& portText,
                      std::string& error) {
    // The last colon is used, so any earlier ones stay in `host` for the caller to judge.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "bad ADDRESS:PORT '" + text + "': the ':PORT' is missing";
        return false;
    }
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    return true;
}

bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

bool ParseFind(const std::vector<std::string>& args, CliArguments& out, std::string& error) {
    for (size_t i = 1; i < args.size(); ++i) {
        std::string value;
        if (IsHelp(args[i])) {
            // Parsing goes on after a help request, so a bad option later in the line is still an
            // error.
            out.help = true;
        } else if (args[i] == "--json") {
            out.find.json = true;
        } else if (IsOption(args[i], "--count")) {
            if (!TakeValue(args, i, "--count", value, error))
                return false;
            // ParseNumber writes only on success, so the default count stays in place until a
            // valid one is given.
            if (!ParseNumber(value, 1, kMaxCount, out.find.count)) {
                error = "bad --count '" + value + "': a whole number from 1 is wanted";
                return false;
            }
        } else if (IsOption(args[i], "--time-limit")) {
            if (!TakeValue(args, i, "--time-limit", value, error))
                return false;
            if (!ParseNumber(value, 1, kMaxTimeLimit, out.find.timeLimit)) {
                error = "bad --time-limit '" + value + "': seconds from 1 to " +
                        std::to_string(kMaxTimeLimit) + " are wanted";
                return false;
            }
        } else {
            error = "find: unknown option '" + args[i] + "'";
            return false;
        }
    }
    return true;
}

bool ParseCheck(const std::vector<std::string>& args, CliArguments& out, std::string& error) {
    bool haveEndpoint = false;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string value;
        if (IsHelp(args[i])) {
            out.help = true;
        } else if (args[i] == "--json") {
            out.check.json = true;
        } else if (IsOption(args[i], "--type")) {
            if (!TakeValue(args, i, "--type", value, error))
                return false;
            out.check.type = ParseProxyType(value);
            if (out.check.type == 0) {
                error = "bad --type '" + value + "': http, socks4 or socks5 is wanted";
                return false;
            }
        } else if (args[i].starts_with("-")) {
            // Known options were tested above, so anything left with a dash is unknown; an
            // endpoint therefore cannot start with one.
            error = "check: unknown option '" + args[i] + "'";
            return false;
        } else if (haveEndpoint) {
            error = "check: one ADDRESS:PORT only, '" + args[i] + "' is one too many";
            return false;
        } else {
            if (!ParseEndpoint(args[i], out.check.address, out.check.port, error))
                return false;
            haveEndpoint = true;
        }
    }
    // The endpoint is required only when no help was asked for, which is known only after the
    // whole line is read.
    if (!haveEndpoint && !out.help) {
        error = "check: ADDRESS:PORT is missing";
        return false;
    }
    return true;
}

bool ParseRun(const std::vector<std::string>& args, CliArguments& out, std::string& error) {
    bool typeGiven = false;
    size_t i = 1;
    for (; i < args.size(); ++i) {
        std::string value;
        if (args[i] == "--") {
            // Steps over the "--" so that it does not become the program's name. After it, even a
            // word with a leading dash is taken as the program.
            ++i;
            break;
        }
        if (IsHelp(args[i])) {
            out.help = true;
        } else if (IsOption(args[i], "--proxy")) {
            if (!TakeValue(args, i, "--proxy", value, error) ||
                !ParseProxyEndpoint(value, out.run.address, out.run.port, error))
                return false;
            out.run.proxyGiven = true;
        } else if (IsOption(args[i], "--type")) {
            if (!TakeValue(args, i, "--type", value, error))
                return false;
            out.run.type = ParseProxyType(value);
            // Type 1 is HTTP, a valid type for check but not here, so it gets its own message
            // before the test for unknown names.
            if (out.run.type == 1) {
                error =
                    "run: HTTP proxies cannot carry a program's connections; use a SOCKS4 "
                    "or SOCKS5 proxy";
                return false;
            }
            if (out.run.type == 0) {
                error = "bad --type '" + value + "': socks4 or socks5 is wanted";
                return false;
            }
            typeGiven = true;
        } else if (args[i] == "--sealed" || args[i] == "--hook") {
            const IsolationSetting wanted =
                args[i] == "--sealed" ? IsolationSetting::kSealed : IsolationSetting::kHook;
            // Giving the same option twice is accepted; just the mixture is refused, in either
            // order.
            if (out.run.isolation && *out.run.isolation != wanted) {
                error = "run: --sealed and --hook exclude each other";
                return false;
            }
            out.run.isolation = wanted;
        } else if (args[i].starts_with("-")) {
            error = "run: unknown option '" + args[i] + "'";
            return false;
        } else {
            break;  // the program; what follows is its own
        }
    }
    // If the words ran out, `i` equals args.size() and the program is empty, which is caught
    // below.
    out.run.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    // Help returns before the checks for completeness, so "run --help" needs no program.
    if (out.help)
        return true;
    // Tested after the loop because --type may come before --proxy.
    if (typeGiven && !out.run.proxyGiven) {
        error = "run: --type goes with --proxy";
        return false;
    }
    // An empty first word, as from an unset quoted shell variable, counts as missing too.
    if (out.run.program.empty() || out.run.program.front().empty()) {
        error = "run: PROGRAM is missing (veilstrand-cli run [OPTIONS] -- PROGRAM [ARGS...])";
        return false;
    }
    return true;
}

bool ParseConfig(const std::vector<std::string>& args, CliArguments& out, std::string& error) {
    using Action = ConfigArguments::Action;
    // Values are taken as they are, even when they start with a dash ("-new http://…").
    const std::vector<std::string> words(args.begin() + 1, args.end());
    // Help is recognised only as the first word, so "config set KEY --help" takes "--help" as the
    // value.
    out.help = !words.empty() && IsHelp(words.front());
    if (out.help)
        return true;
    const struct {
        const char* name;
        Action action;
        size_t operands;
        const char* usage;
    } actions[] = {{"list", Action::kList, 0, "config list"},
                   {"get", Action::kGet, 1, "config get KEY"},
                   {"set", Action::kSet, 2, "config set KEY VALUE"},
                   {"reset", Action::kReset, 1, "config reset KEY"}};
    if (words.empty()) {
        error = "config: list, get, set or reset is missing";
        return false;
    }
    for (const auto& action : actions) {
        if (words.front() != action.name)
            continue;
        // The action itself is one of the words: set has 2 operands and so needs exactly 3 words.
        // A value containing spaces must therefore arrive as a single argument.
        if (words.size() != action.operands + 1) {
            error = std::string("config: usage is 'veilstrand-cli ") + action.usage + "'";
            return false;
        }
        out.config.action = action.action;
        // Key and value are left empty for actions that do not take them, such as list.
        out.config.key = words.size() > 1 ? words[1] : "";
        out.config.value = words.size() > 2 ? words[2] : "";
        return true;
    }
    error = "config: unknown action '" + words.front() + "' (list, get, set or reset)";
    return false;
}

}  // namespace

// Accepts plain decimal digits only, so signs, spaces and suffixes fail. Leading zeros are allowed
// within the nine characters: "007" is 7. `value` is left alone on failure, which callers rely on
// to keep their defaults.
bool ParseNumber(const std::string& text, int minimum, int maximum, int& value) {
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 9)
        return false;
    int result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Shifts the digits so far by one place and adds the next: "42" gives 4, then 4 * 10 + 2 =
        // 42.
        result = result * 10 + (c - '0');
    }
    if (result < minimum || result > maximum)
        return false;
    value = result;
    return true;
}

// Case does not matter, so "SOCKS5" gives 5. The result 0 means an unknown name, and both callers
// test for it.
int ParseProxyType(const std::string& text) {
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "http")
        return 1;
    if (lower == "socks4")
        return 4;
    if (lower == "socks5")
        return 5;
    return 0;
}

// `address` and `port` change together or not at all: ParsePort writes only on success, and
// nothing can be refused after it.
bool ParseEndpoint(const std::string& text, std::string& address, int& port, std::string& error) {
    std::string host;
    std::string portText;
    if (!SplitAtLastColon(text, host, portText, error))
        return false;
    if (host.empty()) {
        error = "bad ADDRESS:PORT '" + text + "': the address is missing";
        return false;
    }
    // Names are accepted as well as addresses. A colon is not among the allowed characters, so
    // "::1:80", split into "::1" and "80", is refused here.
    for (const char c : host) {
        if (!IsHostNameChar(c)) {
            error = "bad ADDRESS:PORT '" + text + "': '" + host +
                    "' is not an IPv4 address or a host name";
            return false;
        }
    }
    if (!ParsePort(text, portText, port, error))
        return false;
    address = host;
    return true;
}

// Differs from ParseEndpoint in taking IPv6 addresses in brackets and refusing host names. On
// failure the outputs are likewise unchanged.
bool ParseProxyEndpoint(const std::string& text, std::string& address, int& port,
                        std::string& error) {
    std::string host;
    std::string portText;
    if (text.starts_with('[')) {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            error = "bad ADDRESS:PORT '" + text + "': an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        // For "[::1]:1080" the "]:" is at index 4, so the host is the 3 characters from index 1,
        // "::1", and the port text starts at index 6.
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (!SplitAtLastColon(text, host, portText, error)) {
        return false;
    }
    if (!platform::IsNumericAddress(host)) {
        error = "bad ADDRESS:PORT '" + text + "': '" + host +
                "' is not a numeric IPv4 or IPv6 address; the socksifier takes no host names";
        return false;
    }
    if (!ParsePort(text, portText, port, error))
        return false;
    address = host;
    return true;
}

bool ParseArguments(const std::vector<std::string>& args, CliArguments& out, std::string& error) {
    // Clears what an earlier call left, so options not given have their defaults.
    out = CliArguments{};
    if (args.empty()) {
        error = "a command is missing";
        return false;
    }
    const std::string& command = args.front();
    // Tested before the commands, so help as the first word wins and the rest of the line is not
    // examined.
    if (IsHelp(command) || command == "help") {
        out.help = true;
        return true;
    }
    if (command == "find") {
        out.command = CliCommand::kFind;
        return ParseFind(args, out, error);
    }
    if (command == "check") {
        out.command = CliCommand::kCheck;
        return ParseCheck(args, out, error);
    }
    if (command == "run") {
        out.command = CliCommand::kRun;
        return ParseRun(args, out, error);
    }
    if (command == "config") {
        out.command = CliCommand::kConfig;
        return ParseConfig(args, out, error);
    }
    error = command.starts_with("-") ? "unknown option '" + command + "'"
                                     : "unknown command '" + command + "'";
    return false;
}
