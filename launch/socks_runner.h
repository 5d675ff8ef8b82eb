#pragma once

#include <memory>
#include <optional>
#include <string>

#include "launch/launch_isolation.h"
#include "launch/proxy_app.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

class QWidget;

namespace platform {
class CExecReport;
}

// Starts programs through the socksifier that the program carries: at start-up it writes the
// launcher `vss`, the hook library and the proxy library into a run directory of this process
// inside the private temporary directory and puts that directory first in PATH; for every
// launch it writes a configuration naming the proxy and starts the launcher, which starts the
// program sealed off from the network but for the proxy, or with the hook loaded (see
// launch_isolation.h). It also holds the proxy object of the browser launch. One per process;
// user-interface thread only.
class CSocksRunner {
public:
    // Writes the socksifier files, changes PATH and creates the proxy object. False (traced)
    // when any step fails; start-up must then stop.
    bool CreateInstance();
    // Releases the proxy object and deletes the socksifier directory, unless a program started
    // through it still runs from its files (then the directory stays until a later start or
    // close of ours finds it unused, and false is returned). Other processes' directories stay.
    bool TerminateSocksRunner();

    // Starts `application` with `parameters` through the proxy (version 4 or 5), sealed or
    // hooked as LaunchIsolation says (PlanNextLaunch), and waits two seconds from the start,
    // less when the launcher refuses the program. False, after telling the user through
    // `owner` when there is one, when the launcher could not be started or refused the program
    // (with its reason: a sealed launch that cannot be made here is refused, never started
    // unsealed).
    bool Run(const std::string& server, int port, int version, const std::string& application,
             const std::string& parameters, QWidget* owner);
    // Run(), or SocksCap's launch when `SocksifierSelection` is non-zero.
    bool RunSocksified(const std::string& server, int port, int version,
                       const std::string& application, const std::string& parameters,
                       QWidget* owner);
    // Writes a configuration for the proxy into `directory`; its full path, or "" on failure.
    std::string GenerateXMLConfig(QWidget* owner, const std::string& server, int port, int version,
                                  const std::string& directory);

    // The mode of the next launch: `requested` when given, else the stored LaunchIsolation. In
    // auto mode the launcher is asked once (the answer is kept for this runner's life, and the
    // program has one runner); the first time auto falls back to the hook, it is traced and
    // `tell` is set so that the caller says so once, with the reason in the plan.
    LaunchPlan PlanNextLaunch(const std::optional<IsolationSetting>& requested, bool& tell);
    // The stored LaunchIsolation as launches take it.
    static IsolationSetting StoredIsolation();
    // How the last program this runner started was started; null before the first.
    const LaunchRecord* LastLaunch() const { return lastLaunch_ ? &*lastLaunch_ : nullptr; }
    // Recorded by the launches that succeed.
    void RecordLaunch(const LaunchRecord& record) { lastLaunch_ = record; }

    bool ExtractFCR();
    // PATH becomes `directory` followed by the old PATH.
    bool ResetEnvironment(const std::string& directory);

    const std::string& HookPath() const { return hookPath_; }
    const std::string& Directory() const { return directory_; }
    const std::string& LauncherPath() const { return launcherPath_; }
    IProxyApp* ProxyApp() const { return proxyApp_.get(); }

private:
    std::string hookPath_;
    std::string directory_;  // ends with '/'
    std::string launcherPath_;
    platform::UniqueFd ownerLock_;  // marks directory_ as ours while we run
    std::unique_ptr<IProxyApp> proxyApp_;
    std::optional<SealedCheck> sealedCheck_;  // the launcher's answer, asked once
    bool fallbackTold_ = false;
    std::optional<LaunchRecord> lastLaunch_;
};

// What the launcher needs to report a refusal through `report` (opened) instead of on its
// standard error.
platform::SpawnExtras LauncherReportExtras(const platform::CExecReport& report);

// The program's socksifier runner.
extern CSocksRunner socksRunner;
