#pragma once

#include <string>

// Full path of the system's web browser executable, the default for `WebBrowserPath`: the
// desktop's default browser (xdg-settings), else x-www-browser, firefox or chromium found on
// PATH. Empty when none exists.
std::string GetIELocation();
