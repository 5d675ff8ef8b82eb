// veilstrand-lab-profile: writes settings into the program's store, the way the program
// itself writes them (QSettings INI), so that quoting and escapes come out as it reads them.
//
//   XDG_CONFIG_HOME=/abs/dir veilstrand-lab-profile 'Key=Value' 'Other=GET /\r\n\r\n' ...
//
// In a value, \r, \n and \\ stand for a carriage return, a line feed and a backslash. Every
// value is written as text; the program reads numbers from text as well.
//
// The public-judge world gets a new profile instead, one that differs from what a new
// installation starts with only where it must point at the lab:
//
//   XDG_CONFIG_HOME=/abs/dir veilstrand-lab-profile --public-world
//       'ValidationURLs=https://…/get?show_env=1&sk=%s\n…' 'ProxyListingURLs=socks5 http://…\n…'
//       'GeoIPFile=/abs/geoip-lab.txt' 'GeoIP6File=/abs/geoip6-lab.txt' [more KEY=VALUE]
//
// (one command line).
//
// It replaces any settings file there (so XDG_CONFIG_HOME must be set: the user's own profile
// is never touched), requires those four keys, and adds the values that keep the program on
// the lab: no own judge (ContentHost empty), no vendor lists, no update check, short network
// time-outs and a detailed log. Every other key is left to the program's defaults.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/default_configuration.h"
#include "shell/settings.h"
#include "shell/string_format.h"

namespace {

using Pair = std::pair<std::string, std::string>;

const char kUsage[] =
    "usage: veilstrand-lab-profile KEY=VALUE...\n"
    "       veilstrand-lab-profile --public-world ValidationURLs=... ProxyListingURLs=...\n"
    "                              GeoIPFile=... GeoIP6File=... [KEY=VALUE...]\n"
    "Writes to the [Settings] group of $XDG_CONFIG_HOME's settings file.\n";

// The keys the public-judge world must be given, since only the caller knows the lab's
// addresses and paths.
const char* const kPublicWorldKeys[] = {"ValidationURLs", "ProxyListingURLs", "GeoIPFile",
                                        "GeoIP6File"};

bool ParsePairs(int first, int argc, char** argv, std::vector<Pair>& pairs) {
    for (int i = first; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        if (equals == 0 || equals == std::string::npos) {
            std::fprintf(stderr, "veilstrand-lab-profile: not KEY=VALUE: %s\n", argv[i]);
            return false;
        }
        pairs.emplace_back(argument.substr(0, equals),
                           UnescapeSettingValue(argument.substr(equals + 1)));
    }
    return true;
}

bool WritePairs(const std::vector<Pair>& pairs) {
    for (const auto& [key, value] : pairs) {
        if (!WriteProfileString(kSettingsSection, key.c_str(), value.c_str())) {
            std::fprintf(stderr, "veilstrand-lab-profile: cannot write %s to %s\n", key.c_str(),
                         SettingsFilePath().c_str());
            return false;
        }
    }
    return true;
}

// The values of the public-judge world that do not depend on where the lab runs.
std::vector<Pair> PublicWorldValues() {
    return {
        // The current generation: a profile without it counts as an upgrade at the first start,
        // which resets the listing URLs and the judge to the installation's.
        {"Version", std::to_string(kSettingsGeneration)},
        {"ContentHost", ""},
        {"UseVendorProxies", "0"},
        {"CheckNewVersions", "0"},
        {"NetworkTimeout", "2000"},
        {"Log", "1"},
        {"DetailedLog", "10"},
    };
}

int WritePublicWorld(const std::vector<Pair>& given) {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome == nullptr || *configHome != '/') {
        std::fputs(
            "veilstrand-lab-profile: --public-world replaces the settings file; set "
            "XDG_CONFIG_HOME to the lab profile's absolute directory\n",
            stderr);
        return 2;
    }
    std::set<std::string> keys;
    for (const auto& pair : given)
        keys.insert(pair.first);
    for (const char* key : kPublicWorldKeys) {
        if (!keys.count(key)) {
            std::fprintf(stderr, "veilstrand-lab-profile: --public-world needs %s=...\n", key);
            return 2;
        }
    }
    const std::string file = SettingsFilePath();
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) {
        std::fprintf(stderr, "veilstrand-lab-profile: cannot replace %s: %s\n", file.c_str(),
                     error.message().c_str());
        return 1;
    }
    // Given values come last, so that a caller can change a fixed one on purpose.
    std::vector<Pair> pairs = PublicWorldValues();
    pairs.insert(pairs.end(), given.begin(), given.end());
    return WritePairs(pairs) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool publicWorld = argc > 1 && std::string(argv[1]) == "--public-world";
    const int first = publicWorld ? 2 : 1;
    std::vector<Pair> pairs;
    if (argc <= first || !ParsePairs(first, argc, argv, pairs)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const int status = publicWorld ? WritePublicWorld(pairs) : (WritePairs(pairs) ? 0 : 1);
    if (status == 0)
        std::printf("%s\n", SettingsFilePath().c_str());
    return status;
}
