#pragma once

// A browser we know is started as an instance of its own, on an anonymous profile of its own:
// it can neither hand its page to an instance the user already runs without the proxy (which
// would fetch it from the user's own address) nor read or write the user's normal profile.
// The profile lives in the user's data directory across launches, so that bookmarks and logins
// made while anonymous survive.

#include <string>
#include <vector>

enum class BrowserFamily { kOther, kChromium, kFirefox };

// The family of the program at `path`: by its file name, by the name of each link on the way to
// the file, and for a script (the usual wrapper scripts) by the programs the script names.
BrowserFamily DetectBrowserFamily(const std::string& path);

// $XDG_DATA_HOME/Veilstrand/browser-profiles: where the anonymous profiles live, one folder
// per family. The hook is told it, so that a browser any launched program starts gets the same.
std::string AnonymousProfilesBase();

// $XDG_DATA_HOME/Veilstrand/browser-profiles/<family>, created private (0700, owned by us, not
// a link); empty, with errno set, when it cannot be.
std::string AnonymousProfileDirectory(BrowserFamily family);

// `arguments` with what makes `family` a separate instance on `profile` put in front:
// Chromium `--user-data-dir=<profile>`; Firefox `--no-remote --profile <profile>`. A profile
// the user names in `arguments` is kept (Firefox still gets `--no-remote`). Other programs and
// a browser's own helper processes (Chromium `--type=...`, Firefox `-contentproc`) get
// `arguments` as they are.
std::vector<std::string> IsolatedBrowserArguments(BrowserFamily family, const std::string& profile,
                                                  const std::vector<std::string>& arguments);

// The launch of `application`: for a browser we know, `arguments` become those of an instance
// of its own on its anonymous profile. False, with errno set, when that profile cannot be made;
// the browser must then not start, since it could hand its page to an instance without the
// proxy.
bool IsolateBrowserLaunch(const std::string& application, std::vector<std::string>& arguments);

// What `family` needs on its command line to use the HTTP proxy "address:port" for all of its
// traffic; empty for a family that takes it from the environment alone. For the Chromium
// family also no WebRTC over UDP outside the proxy, which would show the user's address.
std::vector<std::string> HttpProxyArguments(BrowserFamily family, const std::string& proxy);

// Whether `family` can be given an HTTP proxy for its process alone, whatever the desktop's
// proxy settings (the HTTP browser launch needs that).
bool TakesProcessHttpProxy(BrowserFamily family);
