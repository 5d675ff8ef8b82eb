// The socksifier runner as the program uses it: files written at start, a launch through a real
// proxy, and the directory kept while a launched program still runs from it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "launch/socks_runner.h"
#include "platform/process.h"
#include "shell/settings.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

class SocksRunnerLabTest : public ::testing::Test {
protected:
    SocksRunnerLabTest() : trace(home.root() + "/trace.log") {
        home.ClearProxyEnvironment();
        home.SetEnv("PATH", std::getenv("PATH"));  // the runner changes it
    }

    // Waits, within a generous bound, until nothing runs from the hook library any more.
    void WaitUntilUnused(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (platform::IsMappedByAnyProcess(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    test::TempHome home;
    test::TraceCapture trace;
};

TEST_F(SocksRunnerLabTest, LaunchesThroughTheProxyAndCleansUpAfterwards) {
    test::Microsocks proxy(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{proxy.outgoing(), "DE"}}});
    // Loopback destinations are direct by default; here only the proxy is.
    home.SetEnv("VEILSTRAND_DIRECT", (proxy.endpoint().address + "/32").c_str());

    CSocksRunner runner;
    ASSERT_TRUE(runner.CreateInstance());
    for (const std::string& file :
         {runner.HookPath(), runner.Directory() + "proxy32.dll", runner.LauncherPath()})
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(std::string(std::getenv("PATH")).starts_with(runner.Directory() + ":"));

    const std::string output = home.root() + "/page.txt";
    ASSERT_TRUE(runner.Run(proxy.endpoint().address, proxy.endpoint().port, 5, "/usr/bin/curl",
                           "-s -o " + output + " " + judge.Url("/"), nullptr));
    ASSERT_TRUE(test::WaitUntilFileHas(output, proxy.outgoing()));
    EXPECT_EQ(test::ReadFile(output).find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(trace.Has("Run: success"));

    // A program still running from the socksifier's files keeps the directory.
    ASSERT_TRUE(
        runner.Run(proxy.endpoint().address, proxy.endpoint().port, 5, "/bin/sleep", "3", nullptr));
    EXPECT_FALSE(runner.TerminateSocksRunner());
    EXPECT_TRUE(trace.Has("TerminateSocksRunner failure"));
    EXPECT_TRUE(fs::exists(runner.HookPath()));

    WaitUntilUnused(runner.HookPath());
    EXPECT_TRUE(runner.TerminateSocksRunner());
    EXPECT_FALSE(fs::exists(runner.Directory()));
}

// As the window program and a veilstrand-cli do: each runner launches from its own files, and
// one that closes leaves the other's alone.
TEST_F(SocksRunnerLabTest, RunnersSideBySideKeepTheirOwnFiles) {
    test::Microsocks proxy(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{proxy.outgoing(), "DE"}}});
    home.SetEnv("VEILSTRAND_DIRECT", (proxy.endpoint().address + "/32").c_str());

    CSocksRunner window;
    CSocksRunner cli;
    ASSERT_TRUE(window.CreateInstance());
    ASSERT_TRUE(cli.CreateInstance());
    EXPECT_NE(window.Directory(), cli.Directory());

    EXPECT_TRUE(cli.TerminateSocksRunner());
    EXPECT_FALSE(fs::exists(cli.Directory()));
    for (const std::string& file :
         {window.HookPath(), window.Directory() + "proxy32.dll", window.LauncherPath()})
        EXPECT_TRUE(fs::exists(file)) << file;

    const std::string output = home.root() + "/page.txt";
    ASSERT_TRUE(window.Run(proxy.endpoint().address, proxy.endpoint().port, 5, "/usr/bin/curl",
                           "-s -o " + output + " " + judge.Url("/"), nullptr));
    EXPECT_TRUE(test::WaitUntilFileHas(output, proxy.outgoing()));
    WaitUntilUnused(window.HookPath());
    EXPECT_TRUE(window.TerminateSocksRunner());
}

// A program the launcher refuses is a failed launch with the launcher's own reason, not a
// success after the usual wait.
TEST_F(SocksRunnerLabTest, ARefusedProgramFailsWithTheLaunchersReason) {
    const struct {
        const char* name;
        std::string server;
        std::string application;
        std::string reason;
    } cases[] = {
        {"static program", "127.0.0.1", VEILSTRAND_TEST_STATIC_MARKER,
         "vss: refusing to start " + std::string(VEILSTRAND_TEST_STATIC_MARKER) +
             ": it is statically linked"},
        {"proxy named by a host name", "proxy.example", "/bin/true",
         "the proxy server must be a numeric IPv4 or IPv6 address"},
    };
    CSocksRunner runner;
    ASSERT_TRUE(runner.CreateInstance());
    for (const auto& row : cases) {
        test::TraceCapture rowTrace(home.root() + "/" + row.name + ".log");
        EXPECT_FALSE(runner.Run(row.server, 1080, 5, row.application, "", nullptr)) << row.name;
        const std::string told = "The program " + row.application + " was not started:\nvss: ";
        bool reported = false;
        for (const std::string& message : rowTrace.Messages())
            reported |= message.starts_with(told) && message.find(row.reason) != std::string::npos;
        EXPECT_TRUE(reported) << row.name;
        EXPECT_FALSE(rowTrace.Has("Run: success")) << row.name;
    }
    EXPECT_TRUE(runner.TerminateSocksRunner());
}

TEST_F(SocksRunnerLabTest, AMissingLauncherIsReportedWithItsError) {
    CSocksRunner runner;
    ASSERT_TRUE(runner.CreateInstance());
    fs::remove(runner.LauncherPath());
    EXPECT_FALSE(runner.Run("127.0.0.1", 1080, 5, "/usr/bin/curl", "", nullptr));
    bool reported = false;
    for (const std::string& message : trace.Messages())
        reported |= message.starts_with("Cannot run process /usr/bin/curl (2). ");
    EXPECT_TRUE(reported);
    EXPECT_TRUE(runner.TerminateSocksRunner());
}

}  // namespace
