#pragma once

#include <string>

class IProxyApp;
class QWidget;

// The browser's command line: the path as it is (unquoted), one blank, then `parameters`.
std::string BuildBrowserCommandLine(const std::string& application, const std::string& parameters);

// Starts the browser `application` with the setting `AppCmdLine`, created suspended so that
// `proxyApp` can give that one process the HTTP proxy `proxy` ("address:port") before it runs;
// no browser or system setting changes. True when it runs with its proxy, after a settling
// wait. Otherwise false, traced and told to the user (through `owner` when there is one); a
// process whose proxy could not be applied never runs the browser. User-interface thread only.
bool RunWithHttpProxyLaunch(QWidget* owner, const std::string& application,
                            const std::string& proxy, IProxyApp* proxyApp);
