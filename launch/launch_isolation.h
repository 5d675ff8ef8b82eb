#pragma once

#include <string>

// How a program started through the socksifier is held to the proxy, and how the way is
// chosen. Pure functions; the runner does the asking and the launching.
//
// sealed: the launcher starts the program in namespaces of its own where the only way out is
//   the relay to the proxy; nothing the program does can reach the network around it.
// hook:   the launcher preloads the hook library, which sends the program's connections to the
//   proxy; a static program, raw system calls, io_uring or a child that drops LD_PRELOAD get
//   around it.

// The setting `LaunchIsolation`.
enum class IsolationSetting { kAuto, kSealed, kHook };

// How the launcher starts one program.
enum class LaunchMode { kSealed, kHook };

inline constexpr const char kLaunchIsolationKey[] = "LaunchIsolation";

// "auto", "sealed" or "hook" (exactly) to the setting; false for anything else.
bool ParseIsolationSetting(const std::string& text, IsolationSetting& setting);
const char* IsolationSettingText(IsolationSetting setting);

// The setting as the runner takes it from the profile. A profile from before sealed launches
// has no key and keeps the hooked launch it had; a value nobody wrote by the rules counts as
// auto (never a direct launch, never a refusal the user did not ask for).
IsolationSetting EffectiveIsolation(bool stored, const std::string& value);

// What `vss --check-sealed` answered: exit status 0 is yes; otherwise the reason is its first
// line of standard error without the "vss: " in front. `exitStatus` -1: it could not be run,
// `startError` the errno value.
struct SealedCheck {
    bool available = false;
    std::string reason;
};
SealedCheck InterpretSealedCheck(int exitStatus, const std::string& errorText, int startError = 0);

// The mode of one launch. `check` is asked only in auto mode (may be null otherwise). In auto
// mode without a sealed launch it is the hook, with `fellBack` and the check's reason.
struct LaunchPlan {
    LaunchMode mode = LaunchMode::kHook;
    bool fellBack = false;
    std::string reason;
};
LaunchPlan PlanLaunch(IsolationSetting setting, const SealedCheck* check);

// The one line that says an automatic choice fell back to the hook, with the reason.
std::string FallbackNotice(const std::string& reason);

// How a program was last started, for the window's status line.
enum class LaunchRoute { kSealed, kHooked, kSocksCap, kHttpProxy };
struct LaunchRecord {
    LaunchRoute route = LaunchRoute::kHooked;
    std::string application;  // its path
    std::string server;       // numeric address (IPv6 without brackets)
    int port = 0;
    int version = 5;             // 1 HTTP, 4 SOCKS4, 5 SOCKS5
    std::string fallbackReason;  // why an automatic choice was not sealed; empty otherwise
};
// "curl: sealed, only through SOCKS5 proxy 192.0.2.7:1080" and the like.
std::string DescribeLaunch(const LaunchRecord& record);
