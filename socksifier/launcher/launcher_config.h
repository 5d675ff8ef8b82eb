#pragma once

#include <string>
#include <string_view>

#include "socksifier/common/hook_settings.h"

// The launcher's XML configuration: root "freecap"; "Main" with the params Log, LogFile,
// LogLevel, LogTraffic, ResolveDNS and BrowserProfiles (an absolute path; each optional, 0 or
// empty when missing); and
// "sockschain" with server name='0' and its params Server (a numeric IPv4 or IPv6 address),
// Port (1 to 65535) and Version (4 or 5), all three required. Other params are ignored, except
// that an Auth other than 0 is refused: the socksifier speaks to proxies without
// authentication only. Values are taken byte for byte, whatever the declared encoding, so
// that a file name reaches the hook as the caller wrote it.

namespace vss {

bool ParseLauncherConfig(std::string_view text, vs_settings& out, std::string& error);

// Reads and parses the file; a relative LogFile is made absolute against the current
// directory, which the application does not share. Without BrowserProfiles the hook is told
// DefaultBrowserProfiles of this process's environment: every hooked launch names the place.
bool LoadLauncherConfig(const std::string& path, vs_settings& out, std::string& error);

// "<data>/Veilstrand/browser-profiles", where <data> is `dataHome` when absolute, else
// "<home>/.local/share" with `home` when absolute, else the user database's home: the user's
// data directory, as the program finds it.
std::string DefaultBrowserProfiles(const char* dataHome, const char* home);

}  // namespace vss
