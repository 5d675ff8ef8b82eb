// The choice between the sealed and the hooked launch: the setting, the launcher's answer, the
// plan, the launcher's arguments and the status line; and the runner asking a real launcher
// process once and passing its refusal on.
#include "launch/launch_isolation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "launch/sealed_check.h"
#include "launch/socks_runner.h"
#include "launch/socksifier_config.h"
#include "shell/settings.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

// The stored flag and the text are separate inputs because an absent key and an empty value
// resolve differently: absent gives kHook, while a key that is present but holds no known word
// gives kAuto. Matching is exact, so "Sealed" with a capital and "sealed " with a trailing space
// both end up as kAuto.
TEST(LaunchIsolationTest, StoredValueToSetting) {
    const struct {
        bool stored;
        std::string value;
        IsolationSetting expected;
    } rows[] = {
        {false, "", IsolationSetting::kHook},  // a profile from before the choice
        {true, "auto", IsolationSetting::kAuto},   {true, "sealed", IsolationSetting::kSealed},
        {true, "hook", IsolationSetting::kHook},   {true, "", IsolationSetting::kAuto},
        {true, "Sealed", IsolationSetting::kAuto}, {true, "sealed ", IsolationSetting::kAuto},
        {true, "direct", IsolationSetting::kAuto},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(EffectiveIsolation(row.stored, row.value), row.expected)
            << row.stored << " '" << row.value << "'";
        IsolationSetting parsed = IsolationSetting::kAuto;
        // The round trip applies to text the parser accepts. For a row such as "direct" the
        // expectation above is the one that counts.
        if (ParseIsolationSetting(row.value, parsed)) {
            EXPECT_EQ(IsolationSettingText(parsed), row.value);
        }
    }
}

// The exit status decides availability and standard error only supplies the reason, so status 0
// with a warning is still available and its reason stays empty. On failure the reason is the first
// line without its "vss: " prefix and line ending: "vss: no nf_tables\r\nmore\n" becomes "no
// nf_tables". With nothing on standard error the reason is built from the exit status.
TEST(LaunchIsolationTest, LaunchersAnswerBecomesAvailabilityAndReason) {
    const struct {
        int status;
        std::string err;
        // An errno value for a process that did not start, paired with status -1. Its text comes
        // from the C library, so the ENOENT row depends on that wording.
        int startError;
        bool available;
        std::string reason;
    } rows[] = {
        {0, "", 0, true, ""},
        {0, "vss: a warning\n", 0, true, ""},
        {1, "vss: user namespaces are restricted by AppArmor\n", 0, false,
         "user namespaces are restricted by AppArmor"},
        {1, "vss: no nf_tables\r\nmore\n", 0, false, "no nf_tables"},
        {1, "", 0, false, "the launcher's check failed with exit status 1"},
        {2, "unknown option\nusage: vss ...\n", 0, false, "unknown option"},
        {-1, "", ENOENT, false, "the launcher could not be started (No such file or directory)"},
    };
    for (const auto& row : rows) {
        const SealedCheck check = InterpretSealedCheck(row.status, row.err, row.startError);
        EXPECT_EQ(check.available, row.available) << row.err;
        EXPECT_EQ(check.reason, row.reason) << row.err;
    }
}

TEST(LaunchIsolationTest, PlanNeverLaunchesDirectAndFallsBackOnlyInAuto) {
    const SealedCheck yes{true, ""};
    const SealedCheck no{false, "user namespaces disabled by sysctl"};
    const struct {
        IsolationSetting setting;
        // Null means the launcher was not asked. In kAuto that counts the same as a refusal and
        // leads to the hook, with fellBack set.
        const SealedCheck* check;
        LaunchMode mode;
        bool fellBack;
    } rows[] = {
        {IsolationSetting::kHook, nullptr, LaunchMode::kHook, false},
        {IsolationSetting::kHook, &yes, LaunchMode::kHook, false},
        // Asked for sealed: the launcher refuses when it cannot, never the hook instead.
        {IsolationSetting::kSealed, nullptr, LaunchMode::kSealed, false},
        {IsolationSetting::kSealed, &no, LaunchMode::kSealed, false},
        {IsolationSetting::kAuto, &yes, LaunchMode::kSealed, false},
        {IsolationSetting::kAuto, &no, LaunchMode::kHook, true},
        {IsolationSetting::kAuto, nullptr, LaunchMode::kHook, true},
    };
    for (const auto& row : rows) {
        const LaunchPlan plan = PlanLaunch(row.setting, row.check);
        const std::string label = std::string(IsolationSettingText(row.setting)) + " " +
                                  (row.check ? row.check->reason : "unasked");
        EXPECT_EQ(plan.mode, row.mode) << label;
        EXPECT_EQ(plan.fellBack, row.fellBack) << label;
        // The kAuto row with a null check has no reason to compare against, so only its mode and
        // fellBack are tested.
        if (row.fellBack && row.check) {
            EXPECT_EQ(plan.reason, row.check->reason);
        }
    }
}

// Each application argument is passed with a leading "t", so "a" becomes "ta" and an empty
// argument becomes "t" and keeps its place. The launcher's own options have to end before the
// application path. With this layout "-i" is the fifth argument after the program name and
// "sealed" the sixth, which the launcher scripts further down rely on.
TEST(LaunchIsolationTest, SealedLaunchPutsTheFlagBeforeTheApplication) {
    EXPECT_EQ(
        BuildLauncherArgv("/r/vss", "/r/1", "/r/h", "/bin/app", {"a", ""}, LaunchMode::kSealed),
        (std::vector<std::string>{"/r/vss", "-f", "/r/1", "-u", "/r/h", "-i", "sealed", "/bin/app",
                                  "ta", "t"}));
    // The hook is the launcher's default: no flag, as before the choice existed.
    EXPECT_EQ(BuildLauncherArgv("/r/vss", "/r/1", "/r/h", "/bin/app", {}, LaunchMode::kHook),
              (std::vector<std::string>{"/r/vss", "-f", "/r/1", "-u", "/r/h", "/bin/app"}));
}

// The program is shown by the last part of its path, and an IPv6 address is put in brackets so
// that its colons can't run into the port. The number after the port picks SOCKS5 or SOCKS4 in the
// SOCKS rows, while the HTTP row takes its wording from the route. A non-empty reason is appended
// after a semicolon.
TEST(LaunchIsolationTest, StatusLineNamesTheWayAndTheProxy) {
    const struct {
        LaunchRecord record;
        std::string text;
    } rows[] = {
        {{LaunchRoute::kSealed, "/usr/bin/curl", "192.0.2.7", 1080, 5, ""},
         "curl: sealed, its only way out is the SOCKS5 proxy 192.0.2.7:1080"},
        {{LaunchRoute::kHooked, "/usr/bin/curl", "2001:db8::7", 9050, 4, "restricted by AppArmor"},
         "curl: hooked (not sealed), through the SOCKS4 proxy [2001:db8::7]:9050; sealed launch "
         "unavailable: restricted by AppArmor"},
        {{LaunchRoute::kSocksCap, "app", "192.0.2.7", 1080, 5, ""},
         "app: through SocksCap (not sealed) and the SOCKS5 proxy 192.0.2.7:1080"},
        {{LaunchRoute::kHttpProxy, "/usr/bin/firefox", "192.0.2.8", 8080, 1, ""},
         "firefox: given the HTTP proxy 192.0.2.8:8080 for its own process (not sealed)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DescribeLaunch(row.record), row.text);
}

// Real launcher processes: scripts that answer as vss does.
class LauncherScriptTest : public ::testing::Test {
protected:
    LauncherScriptTest() : trace(home.root() + "/trace.log") {
        home.SetEnv("PATH", std::getenv("PATH"));  // the runner changes it
    }

    // A launcher whose `--check-sealed` exits with `status` after `says` on standard error and
    // notes each call in calls.log; asked to launch sealed, it refuses through the report pipe
    // as vss does; asked for the hook, it notes its arguments and exits.
    void WriteLauncher(const std::string& path, int status, const std::string& says) {
        // The text in `says` is pasted between single quotes, and in the sealed branch it becomes
        // part of printf's format, so it must hold neither a single quote nor a percent sign. The
        // report variable must expand to a descriptor number for the redirection to reach the
        // pipe. The temporary stream closes at the end of this statement, so the script is
        // complete before it can be run.
        std::ofstream(path) << "#!/bin/bash\n"
                            << "echo \"$*\" >> " << Calls() << "\n"
                            << "if [ \"$1\" = --check-sealed ]; then\n"
                            << "  printf '%s' '" << says << "' >&2; exit " << status << "\n"
                            << "fi\n"
                            << "if [ \"$5\" = -i ] && [ \"$6\" = sealed ]; then\n"
                            << "  printf 'vss: sealed launch unavailable: " << says
                            << "' >&\"$VEILSTRAND_LAUNCH_REPORT\"; exit 6\n"
                            << "fi\n"
                            << "exit 0\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    std::string Calls() const { return home.root() + "/calls.log"; }
    // Gives an empty list when no launcher has run yet, because the log doesn't exist and the
    // first read fails.
    std::vector<std::string> CallLines() const {
        std::vector<std::string> lines;
        std::ifstream in(Calls());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Declared before the trace because the constructor builds the trace's path from this
    // directory, and members are initialised in declaration order.
    test::TempHome home;
    test::TraceCapture trace;
};

TEST_F(LauncherScriptTest, CheckRunsTheLauncherAndReadsItsReason) {
    const std::string launcher = home.root() + "/vss";
    WriteLauncher(launcher, 1, "vss: user namespaces disabled by sysctl\n");
    SealedCheck check = AskLauncherForSealed(launcher);
    EXPECT_FALSE(check.available);
    EXPECT_EQ(check.reason, "user namespaces disabled by sysctl");

    // Overwrites the script at the same path, but the log is appended to, so it ends with two
    // lines. The function itself remembers nothing between calls; asking only once is the runner's
    // doing.
    WriteLauncher(launcher, 0, "");
    check = AskLauncherForSealed(launcher);
    EXPECT_TRUE(check.available);
    EXPECT_EQ(CallLines(), (std::vector<std::string>{"--check-sealed", "--check-sealed"}));

    check = AskLauncherForSealed(home.root() + "/missing");
    EXPECT_FALSE(check.available);
    EXPECT_NE(check.reason.find("could not be started"), std::string::npos) << check.reason;
}

TEST_F(LauncherScriptTest, AutoAsksOnceAndTellsTheFallbackOnce) {
    CSocksRunner runner;
    if (!runner.CreateInstance())
        GTEST_SKIP() << "this build does not carry the socksifier files";
    // Has to come before the first plan, since the runner keeps the answer it gets.
    WriteLauncher(runner.LauncherPath(), 1, "vss: restricted by AppArmor\n");

    // The rows run in order on one runner and build on each other. The null row must be first,
    // because later rows store the key and nothing removes it. The first "auto" row reports the
    // fallback and the second stays quiet. In the last two rows the requested setting overrides
    // the stored one, and the kAuto request falls back silently because the fallback was already
    // told.
    const struct {
        const char* stored;  // null: no key, as a profile from before the choice
        std::optional<IsolationSetting> requested;
        LaunchMode mode;
        bool tell;
    } rows[] = {
        {nullptr, std::nullopt, LaunchMode::kHook, false},
        {"hook", std::nullopt, LaunchMode::kHook, false},
        {"sealed", std::nullopt, LaunchMode::kSealed, false},
        {"auto", std::nullopt, LaunchMode::kHook, true},
        {"auto", std::nullopt, LaunchMode::kHook, false},
        {"hook", IsolationSetting::kAuto, LaunchMode::kHook, false},
        {"auto", IsolationSetting::kSealed, LaunchMode::kSealed, false},
    };
    for (const auto& row : rows) {
        if (row.stored)
            WriteProfileString(kSettingsSection, kLaunchIsolationKey, row.stored);
        bool tell = false;
        const LaunchPlan plan = runner.PlanNextLaunch(row.requested, tell);
        EXPECT_EQ(plan.mode, row.mode) << (row.stored ? row.stored : "none");
        EXPECT_EQ(tell, row.tell) << (row.stored ? row.stored : "none");
    }
    // Seven plans, three of them resolving to auto, leave a single question in the log.
    EXPECT_EQ(CallLines(), std::vector<std::string>{"--check-sealed"});
    EXPECT_TRUE(trace.Has(
        "sealed launch unavailable (restricted by AppArmor); programs start with the hook "
        "library instead"));
    EXPECT_TRUE(runner.TerminateSocksRunner());
}

TEST_F(LauncherScriptTest, ASealedLaunchThatCannotBeMadeIsRefusedWithTheLaunchersLine) {
    test::RecordingDesktop desktop;
    CSocksRunner runner;
    if (!runner.CreateInstance())
        GTEST_SKIP() << "this build does not carry the socksifier files";
    WriteLauncher(runner.LauncherPath(), 1, "no user namespaces");
    WriteProfileString(kSettingsSection, kLaunchIsolationKey, "sealed");

    EXPECT_FALSE(runner.Run("192.0.2.7", 1080, 5, "/bin/true", "", nullptr));
    EXPECT_EQ(runner.LastLaunch(), nullptr);
    bool told = false;
    // Only the start and end of the message are fixed; the end is the line the script wrote to the
    // report pipe, not to standard error.
    for (const std::string& message : trace.Messages())
        told |= message.starts_with("The program /bin/true was not started:\n") &&
                message.ends_with("vss: sealed launch unavailable: no user namespaces");
    EXPECT_TRUE(told);
    const std::vector<std::string> calls = CallLines();
    // Fatal on failure because the next line reads the first entry.
    ASSERT_EQ(calls.size(), 1u) << "no check, and no second, unsealed start";
    EXPECT_NE(calls[0].find("-i sealed /bin/true"), std::string::npos) << calls[0];

    // The hook, chosen: the launcher gets no flag and the launch is recorded as hooked.
    WriteProfileString(kSettingsSection, kLaunchIsolationKey, "hook");
    // The same script now succeeds: status 1 belongs to its --check-sealed branch, and without
    // "-i" as fifth argument it reaches the final exit 0.
    EXPECT_TRUE(runner.Run("192.0.2.7", 1080, 5, "/bin/true", "", nullptr));
    ASSERT_NE(runner.LastLaunch(), nullptr);
    EXPECT_EQ(runner.LastLaunch()->route, LaunchRoute::kHooked);
    EXPECT_EQ(CallLines().back().find("-i"), std::string::npos) << CallLines().back();
    EXPECT_TRUE(runner.TerminateSocksRunner());
}

}  // namespace
