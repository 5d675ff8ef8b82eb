/*
 * Turns a launch of a known browser into one with its own profile, by way of the C functions that
 * classify programs, make profiles and build options. IsolateBrowserLaunch ties the steps
 * together: it finds the family, makes that family's profile directory and rewrites the arguments.
 * The proxy helpers at the end depend on the family alone and touch no profile.
 */
#include "launch/browser_instance.h"

#include <cerrno>
#include <climits>

#include "platform/executable_lookup.h"
#include "platform/user_dirs.h"
#include "socksifier/common/browser_family.h"

namespace {

// The C table's families and ours are the same three.
BrowserFamily FromC(vs_browser_family family) {
    switch (family) {
        case VS_BROWSER_CHROMIUM:
            return BrowserFamily::kChromium;
        case VS_BROWSER_FIREFOX:
            return BrowserFamily::kFirefox;
        case VS_BROWSER_OTHER:
            break;
    }
    return BrowserFamily::kOther;
}

vs_browser_family ToC(BrowserFamily family) {
    switch (family) {
        case BrowserFamily::kChromium:
            return VS_BROWSER_CHROMIUM;
        case BrowserFamily::kFirefox:
            return VS_BROWSER_FIREFOX;
        case BrowserFamily::kOther:
            break;
    }
    return VS_BROWSER_OTHER;
}

}  // namespace

BrowserFamily DetectBrowserFamily(const std::string& path) {
    return FromC(vs_browser_family_of(path.c_str()));
}

std::string AnonymousProfilesBase() {
    return platform::DataHome() + "/Veilstrand/browser-profiles";
}

std::string AnonymousProfileDirectory(BrowserFamily family) {
    char profile[PATH_MAX];
    // The empty string returned on failure is what IsolateBrowserLaunch tests for, so a usable
    // profile path must never be empty.
    if (!vs_browser_profile_make(AnonymousProfilesBase().c_str(), ToC(family), profile,
                                 sizeof profile))
        return {};
    return profile;
}

std::vector<std::string> IsolatedBrowserArguments(BrowserFamily family, const std::string& profile,
                                                  const std::vector<std::string>& arguments) {
    // A null-terminated list in the style of argv, hence the one extra slot. Its entries point
    // into `arguments`, which must stay unchanged until the C call has returned.
    std::vector<char*> list;
    list.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        list.push_back(const_cast<char*>(argument.c_str()));
    list.push_back(nullptr);
    char* options[VS_BROWSER_OPTIONS_MAX];
    // Sized from the profile path plus 64 bytes for the text around it: a path of 50 characters
    // gives 114 bytes.
    std::vector<char> text(profile.size() + 64);
    const int count = vs_browser_options(ToC(family), profile.c_str(), list.data(), options,
                                         text.data(), text.size());
    // Copies the options into strings, so the result does not depend on the local buffers. A count
    // of zero or below adds nothing, and the caller's arguments come back as they were.
    std::vector<std::string> isolated(options, options + (count > 0 ? count : 0));
    isolated.insert(isolated.end(), arguments.begin(), arguments.end());
    return isolated;
}

bool IsolateBrowserLaunch(const std::string& application, std::vector<std::string>& arguments) {
    // A bare name is what PATH gives (x-www-browser is a link to the real one).
    const std::string found = application.find('/') == std::string::npos
                                  ? platform::FindInPath(application)
                                  : std::string();
    // `found` is empty for a path with a slash and for a name that PATH lacks; both are then
    // classified by the text as given.
    const BrowserFamily family = DetectBrowserFamily(found.empty() ? application : found);
    if (family == BrowserFamily::kOther)
        return true;
    const std::string profile = AnonymousProfileDirectory(family);
    // `arguments` is still untouched here, so a failed call leaves the caller's list as it was.
    if (profile.empty())
        return false;
    arguments = IsolatedBrowserArguments(family, profile, arguments);
    return true;
}

std::vector<std::string> HttpProxyArguments(BrowserFamily family, const std::string& proxy) {
    // Must agree with TakesProcessHttpProxy: a family accepted there needs its options here. The
    // scheme is added below, so `proxy` has to be a bare "address:port".
    if (family != BrowserFamily::kChromium)
        return {};
    return {"--proxy-server=http://" + proxy,
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
}

bool TakesProcessHttpProxy(BrowserFamily family) {
    return family == BrowserFamily::kChromium;
}
