#include "launch/browser_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/executable_lookup.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"
#include "shell/create_hierarchy.h"

namespace {

struct KnownBrowser {
    const char* name;
    BrowserFamily family;
};

// Executable names and Flatpak application ids.
constexpr KnownBrowser kKnownBrowsers[] = {
    {"chromium", BrowserFamily::kChromium},
    {"chromium-browser", BrowserFamily::kChromium},
    {"chrome", BrowserFamily::kChromium},
    {"google-chrome", BrowserFamily::kChromium},
    {"google-chrome-stable", BrowserFamily::kChromium},
    {"google-chrome-beta", BrowserFamily::kChromium},
    {"google-chrome-unstable", BrowserFamily::kChromium},
    {"brave", BrowserFamily::kChromium},
    {"brave-browser", BrowserFamily::kChromium},
    {"microsoft-edge", BrowserFamily::kChromium},
    {"microsoft-edge-stable", BrowserFamily::kChromium},
    {"vivaldi", BrowserFamily::kChromium},
    {"vivaldi-stable", BrowserFamily::kChromium},
    {"opera", BrowserFamily::kChromium},
    {"org.chromium.Chromium", BrowserFamily::kChromium},
    {"com.google.Chrome", BrowserFamily::kChromium},
    {"com.brave.Browser", BrowserFamily::kChromium},
    {"com.microsoft.Edge", BrowserFamily::kChromium},
    {"firefox", BrowserFamily::kFirefox},
    {"firefox-esr", BrowserFamily::kFirefox},
    {"firefox-bin", BrowserFamily::kFirefox},
    {"librewolf", BrowserFamily::kFirefox},
    {"waterfox", BrowserFamily::kFirefox},
    {"icecat", BrowserFamily::kFirefox},
    {"iceweasel", BrowserFamily::kFirefox},
    {"floorp", BrowserFamily::kFirefox},
    {"org.mozilla.firefox", BrowserFamily::kFirefox},
    {"io.gitlab.librewolf-community", BrowserFamily::kFirefox},
};

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

BrowserFamily FamilyOfName(const std::string& path) {
    const std::string name = BaseName(path);
    for (const KnownBrowser& known : kKnownBrowsers) {
        if (name == known.name)
            return known.family;
    }
    return BrowserFamily::kOther;
}

// The programs a script names: each word of its text that could be a path, by its file name.
BrowserFamily FamilyOfScript(const std::string& path) {
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return BrowserFamily::kOther;
    char text[8192];
    const ssize_t length = ::read(file.get(), text, sizeof text);
    if (length < 2 || text[0] != '#' || text[1] != '!')
        return BrowserFamily::kOther;
    std::string word;
    for (ssize_t i = 0; i <= length; ++i) {
        const unsigned char c = i < length ? static_cast<unsigned char>(text[i]) : ' ';
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/') {
            word += static_cast<char>(c);
            continue;
        }
        if (const BrowserFamily family = FamilyOfName(word); family != BrowserFamily::kOther)
            return family;
        word.clear();
    }
    return BrowserFamily::kOther;
}

bool HasOption(const std::vector<std::string>& arguments,
               std::initializer_list<const char*> names) {
    for (const std::string& argument : arguments) {
        for (const char* name : names) {
            const std::string option(name);
            if (argument == option || argument.rfind(option + "=", 0) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace

BrowserFamily DetectBrowserFamily(const std::string& path) {
    if (const BrowserFamily family = FamilyOfName(path); family != BrowserFamily::kOther)
        return family;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) {
        if (const BrowserFamily family = FamilyOfName(resolved); family != BrowserFamily::kOther)
            return family;
        return FamilyOfScript(resolved);
    }
    return BrowserFamily::kOther;
}

std::string AnonymousProfileDirectory(BrowserFamily family) {
    if (family == BrowserFamily::kOther) {
        errno = EINVAL;
        return {};
    }
    const std::string base = platform::DataHome() + "/Veilstrand/browser-profiles/";
    const std::string profile =
        base + (family == BrowserFamily::kChromium ? "chromium" : "firefox");
    if (!CreateHierarchy((profile + "/").c_str(), nullptr) ||
        !platform::MakeDirectoryPrivate(base) || !platform::MakeDirectoryPrivate(profile))
        return {};
    return profile;
}

std::vector<std::string> IsolatedBrowserArguments(BrowserFamily family, const std::string& profile,
                                                  const std::vector<std::string>& arguments) {
    std::vector<std::string> isolated;
    if (family == BrowserFamily::kChromium && !HasOption(arguments, {"--user-data-dir"})) {
        isolated.push_back("--user-data-dir=" + profile);
    } else if (family == BrowserFamily::kFirefox) {
        if (!HasOption(arguments, {"--no-remote", "-no-remote"}))
            isolated.push_back("--no-remote");
        if (!HasOption(arguments, {"--profile", "-profile", "-P", "--P", "-ProfileManager"})) {
            isolated.push_back("--profile");
            isolated.push_back(profile);
        }
    }
    isolated.insert(isolated.end(), arguments.begin(), arguments.end());
    return isolated;
}

bool IsolateBrowserLaunch(const std::string& application, std::vector<std::string>& arguments) {
    // A bare name is what PATH gives (x-www-browser is a link to the real one).
    const std::string found = application.find('/') == std::string::npos
                                  ? platform::FindInPath(application)
                                  : std::string();
    const BrowserFamily family = DetectBrowserFamily(found.empty() ? application : found);
    if (family == BrowserFamily::kOther)
        return true;
    const std::string profile = AnonymousProfileDirectory(family);
    if (profile.empty())
        return false;
    arguments = IsolatedBrowserArguments(family, profile, arguments);
    return true;
}

std::vector<std::string> HttpProxyArguments(BrowserFamily family, const std::string& proxy) {
    if (family != BrowserFamily::kChromium)
        return {};
    return {"--proxy-server=http://" + proxy,
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
}

bool TakesProcessHttpProxy(BrowserFamily family) {
    return family == BrowserFamily::kChromium;
}
