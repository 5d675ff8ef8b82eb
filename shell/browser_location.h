#pragma once

#include <string>
#include <string_view>

// Full path of the system's web browser executable, the default for `WebBrowserPath`: the
// desktop's default browser (xdg-settings), else x-www-browser, firefox, firefox-esr, chromium
// or google-chrome found on PATH. Empty when none exists. Symbolic links are kept as found.
// Runs xdg-settings with a time-out of about two seconds, so it may block the caller that long.
std::string GetIELocation();

// The program named by the Exec key of the [Desktop Entry] group of a desktop file's
// `contents`, unquoted and without field codes (%u, %F, ...); a leading `env NAME=value ...`
// is stepped over. It is returned as written, not looked up. Empty when there is none.
std::string ExecProgramFromDesktopEntry(std::string_view contents);
