/*
 * Holds the help texts as constant strings and picks one by command. The texts repeat facts that
 * other code decides, such as output fields, the order of checks and exit statuses, so a change
 * there has to be carried over here by hand. Nothing is formatted at run time: what stands in a
 * literal is what the user sees.
 */
#include "cli/usage.h"

namespace {

// Statuses 2 and 3 stand here because several commands share them. What 0 and 1 mean differs from
// command to command, so each command's own text explains those.
constexpr const char kOverview[] =
    "Usage: veilstrand-cli COMMAND [OPTIONS]\n"
    "\n"
    "Finds verified anonymous proxies and runs programs through them, with the settings,\n"
    "country list and trace log of Veilstrand Anonymizer.\n"
    "\n"
    "Commands:\n"
    "  find    search for proxies and print each one as it is verified\n"
    "  check   check one proxy\n"
    "  run     run a program through a proxy and wait for it\n"
    "  config  show or change the settings\n"
    "\n"
    "'veilstrand-cli COMMAND --help' describes a command.\n"
    "Exit status 2 means bad usage or settings; 3 that no validation service answered\n"
    "at the start of a search or check (the message names the ones tried).\n";

// The field order and the level and verified words have to match what FormatProxyLine() writes,
// and the names under --json the keys FormatProxyJson() inserts, since scripts are written from
// this text. In the JSON, latency_ms, exit and country_code can be null, while a missing country
// is the string "Unknown". An interrupt's status is 128 plus the signal number: SIGINT is 2, hence
// 130, and SIGTERM is 15, hence 143.
constexpr const char kFind[] =
    "Usage: veilstrand-cli find [--count N] [--time-limit SECONDS] [--json]\n"
    "\n"
    "Searches the proxy lists of the settings and prints each proxy as soon as it is\n"
    "verified, one line each on standard output:\n"
    "\n"
    "  ADDRESS PORT TYPE LEVEL VERIFIED LATENCY EXIT COUNTRY\n"
    "  e.g. 127.0.1.1 1080 SOCKS5 elite verified 12ms 127.0.1.2 Germany\n"
    "\n"
    "TYPE is SOCKS4 or SOCKS5. LEVEL is what the proxy hides: transparent (your address\n"
    "shows), anonymous (proxy headers show), elite (nothing shows), or unknown. VERIFIED is\n"
    "'verified' when the verdict came over HTTPS with a checked certificate or was signed\n"
    "by a validation service whose key is pinned, else 'unverified'. LATENCY is the check's\n"
    "time, e.g. 12ms. EXIT is the address the validation service saw. '-' stands for a\n"
    "value nobody knew. COUNTRY is the rest of the line and may hold blanks.\n"
    "Progress goes to standard error: a live line on a terminal, plain lines otherwise.\n"
    "\n"
    "  --count N             stop after N proxies\n"
    "  --time-limit SECONDS  stop searching after this many seconds\n"
    "  --json                one JSON object per line instead: address, port, type, level,\n"
    "                        verified, latency_ms, exit, country, country_code (null for\n"
    "                        what nobody knew)\n"
    "\n"
    "Exit status: 0 when at least one proxy was found, 1 when none, 2 for bad usage or\n"
    "settings, 3 when no validation service answered at the start (the message names the\n"
    "ones tried), 128 + the signal number when interrupted (130 for Ctrl-C).\n";

// SOCKS4 before SOCKS5 is also the order in which ProxyCheckerThread() tries a candidate of
// unknown type. The time bound is for one check, not for the command: with NetworkTimeout at 10 a
// check may take 40, and trying both types up to 80, in the setting's unit.
constexpr const char kCheck[] =
    "Usage: veilstrand-cli check ADDRESS:PORT [--type http|socks4|socks5] [--json]\n"
    "\n"
    "Checks one proxy against the validation service of the settings, with the country\n"
    "filter. Without --type it tries SOCKS4, then SOCKS5, as the search does. A usable\n"
    "proxy is printed as a line of 'find' (ADDRESS PORT TYPE LEVEL VERIFIED LATENCY EXIT\n"
    "COUNTRY), or with --json as its JSON object, on standard output; otherwise standard\n"
    "error says so, with the country when one was reported. Each check ends within\n"
    "4 x NetworkTimeout; a proxy that leaves from your own address is refused.\n"
    "\n"
    "Exit status: 0 usable, 1 not usable, 2 bad usage, 3 when no validation service\n"
    "answered (the message names the ones tried), 128 + the signal number when\n"
    "interrupted (130 for Ctrl-C).\n";

// The list of proxy sources is an order of preference: the first entry that applies is used, so
// its items must not be rearranged for looks. The sample addresses come from ranges reserved for
// documentation. The IPv6 one needs its brackets because the colons inside it could not be told
// from the one before the port. Since the program's own status is passed on, a program that ends
// with 1, 2, 3 or 127 gives the same number as the failures listed here.
constexpr const char kRun[] =
    "Usage: veilstrand-cli run [--proxy ADDRESS:PORT [--type socks4|socks5]]\n"
    "                          [--sealed | --hook] -- PROGRAM [ARGS...]\n"
    "\n"
    "Runs PROGRAM through a SOCKS proxy with the socksifier, attached to this terminal and in\n"
    "this directory, and waits for it.\n"
    "\n"
    "  --sealed  start it sealed: in namespaces of its own whose only way out is the proxy;\n"
    "            refused (exit status 127, with the reason) where that cannot be made\n"
    "  --hook    start it with the hook library, which sends its connections to the proxy;\n"
    "            static programs and raw system calls get around it\n"
    "Without either, the setting LaunchIsolation decides: sealed, hook, or auto (sealed\n"
    "where it can be made, else hooked, with one line on standard error saying why).\n"
    "\n"
    "The proxy is, in this order:\n"
    "  - the one given with --proxy (SOCKS5 unless --type says otherwise), unchecked; a\n"
    "    numeric address, 203.0.113.7:1080 or [2001:db8::7]:1080;\n"
    "  - in manual selection mode, the stored proxy, unchecked;\n"
    "  - the stored proxy, when it passes a new check;\n"
    "  - the first proxy a search verifies, which is then stored as the active proxy.\n"
    "HTTP proxies cannot carry a program's connections and are refused.\n"
    "\n"
    "The proxy checked or found is named on standard error as a line of 'find'.\n"
    "\n"
    "Exit status: the program's (128 + the signal number when a signal ended it); 1 when no\n"
    "proxy was found, 2 for bad usage, 3 when no validation service answered at the start\n"
    "of the check or search (the message names the ones tried), 127 when the program could\n"
    "not be started (the socksifier's reason on standard error), 130 when the search was\n"
    "interrupted with Ctrl-C.\n";

// Backslashes are doubled for the compiler: "\\n" in the literal shows the user a backslash and an
// n, and "\\\\" shows two backslashes. With a single one the help would break the line instead of
// showing the escape. The example therefore reads DE\nNL\n on screen, which stands for one country
// code per line, the form CheckCountryCodes() expects. Its single quotes keep a shell from taking
// the backslashes away.
constexpr const char kConfig[] =
    "Usage: veilstrand-cli config list\n"
    "       veilstrand-cli config get KEY\n"
    "       veilstrand-cli config set KEY VALUE\n"
    "       veilstrand-cli config reset KEY\n"
    "\n"
    "Shows or changes the settings the window program's Options change, and the others\n"
    "its settings file holds (your own validation service: ContentHost, ContentPort,\n"
    "ShowIPRequestURL; your own listing pages: ProxyListingURLs).\n"
    "\n"
    "  list              every setting as KEY=VALUE, one per line\n"
    "  get KEY           the value of one setting\n"
    "  set KEY VALUE     checks the value as the Options do, then stores it\n"
    "  reset KEY         gives the setting the value a new profile has, and shows it\n"
    "\n"
    "Values are one line: \\n, \\r, \\t and \\\\ stand for a line feed, a carriage\n"
    "return, a tab and a backslash, e.g.\n"
    "  veilstrand-cli config set CountryFilterAdvanced 'DE\\nNL\\n'\n"
    "Keys are spelled as 'config list' shows them; unknown keys are refused.\n"
    "\n"
    "Exit status: 0 done, 1 the value could not be saved (the reason on standard error),\n"
    "2 bad usage, an unknown key or a value the setting does not take.\n";

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enum values can point
// out a new command without a text. Until it gets one, such a command shows the overview, as
// kUsage does by leaving the switch.
std::string UsageText(CliCommand command) {
    switch (command) {
        case CliCommand::kFind:
            return kFind;
        case CliCommand::kCheck:
            return kCheck;
        case CliCommand::kRun:
            return kRun;
        case CliCommand::kConfig:
            return kConfig;
        case CliCommand::kUsage:
            break;
    }
    return kOverview;
}
