#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launch/launch_isolation.h"

class CSocksRunner;

// For the terminal: starts `application` with `arguments` through the socksifier of `runner`
// (created with CreateInstance) and the proxy, in our working directory, attached to our
// standard streams, and waits for it. Sealed or hooked as `isolation` says, else as the stored
// LaunchIsolation; an automatic choice that falls back to the hook says so in one line on
// standard error. Its exit status, or -1 when it could not be started or the launcher refused
// it (with a trace line and the reason on standard error).
int RunSocksifiedAndWait(CSocksRunner& runner, const std::string& server, int port, int version,
                         const std::string& application, const std::vector<std::string>& arguments,
                         const std::optional<IsolationSetting>& isolation = std::nullopt);
