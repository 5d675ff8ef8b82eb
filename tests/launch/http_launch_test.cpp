// The browser launch with an HTTP proxy for that one process: the command line, the suspended
// child, and launched programs reaching the judge through a real HTTP proxy.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "launch/http_launch.h"
#include "launch/proxy_app.h"
#include "platform/suspended_process.h"
#include "resources/string_table.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/user_messages.h"
#include "tests/support/lab_peers.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

// Runs real scripts and programs from a temporary home and judges each launch by what they leave
// behind: marker files, fetched pages, trace lines and recorded messages. A child is created
// suspended, given its environment while it waits, and then released, so assignments belong
// between Create and Resume. The full launches take the browser's parameters from the AppCmdLine
// setting, which has to be written first. The variables listed here are cleared before each of
// those launches, so a proxy seen by a launched program can only have come from the launch.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// The interpreter line and the execute permission are both needed for the script to count as a
// program. A file made with test::WriteFile alone serves as the counterexample.
void WriteScript(const std::string& path, const std::string& body) {
    test::WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// Waits, within a generous bound, until process `pid` is gone (ended and reaped).
bool WaitUntilGone(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An ended child keeps its /proc entry until its parent reaps it, so a zombie still counts as
    // present here.
    while (fs::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The path is left unquoted even when it holds a blank, and the separating blank stays when there
// are no parameters. The lookup tested below has to cope with both.
TEST(BrowserCommandLineTest, PathUnquotedThenOneBlankThenParameters) {
    const struct {
        std::string application, parameters, expected;
    } rows[] = {
        {"/usr/bin/browser", "", "/usr/bin/browser "},
        {"/opt/My Browser/run", "-x", "/opt/My Browser/run -x"},
        {"/usr/bin/browser", "\"a b\" c", "/usr/bin/browser \"a b\" c"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(BuildBrowserCommandLine(row.application, row.parameters), row.expected);
}

// The directory name itself holds a blank, so each unquoted path in these tests makes the lookup
// go past at least one wrong guess, the part ending in "/bin".
class SuspendedProcessTest : public ::testing::Test {
protected:
    SuspendedProcessTest() {
        dir = home.root() + "/bin dir";
        fs::create_directories(dir);
    }
    test::TempHome home;
    std::string dir;
};

// An unquoted line is ambiguous, so the lookup tries the text up to the first blank, then up to
// the next, and takes the first program it finds. The files are chosen so that both a longer and a
// shorter guess can be the right one.
TEST_F(SuspendedProcessTest, UnquotedPathsAreTriedUpToEachBlank) {
    WriteScript(dir + "/my prog", "");
    // With both "x" and "x y" present, the line ".../x y" must run "x" with the argument "y",
    // because the shorter guess is tried first.
    WriteScript(dir + "/x", "");
    WriteScript(dir + "/x y", "");
    WriteScript(dir + "/pr\xc3\xb6gram", "");
    // Written without the execute permission, so it is found but refused with EACCES, where a
    // missing file gives ENOENT.
    test::WriteFile(dir + "/plain", "not a program\n");
    // An empty argv marks a row that must fail, and error is compared for those rows alone.
    const struct {
        const char* name;
        std::string line;
        std::vector<std::string> argv;
        int error;
    } rows[] = {
        {"blank in the path", dir + "/my prog --flag", {dir + "/my prog", "--flag"}, 0},
        {"shorter guess first", dir + "/x y", {dir + "/x", "y"}, 0},
        {"non-ASCII", dir + "/pr\xc3\xb6gram ", {dir + "/pr\xc3\xb6gram"}, 0},
        {"quoted parameters", dir + "/x \"a b\" c", {dir + "/x", "a b", "c"}, 0},
        {"quoted path", "\"" + dir + "/my prog\" z", {dir + "/my prog", "z"}, 0},
        {"missing", dir + "/none at all", {}, ENOENT},
        {"not executable", dir + "/plain ", {}, EACCES},
    };
    for (const auto& row : rows) {
        int error = 0;
        EXPECT_EQ(platform::ResolveCommandLine(row.line, error), row.argv) << row.name;
        if (row.argv.empty()) {
            EXPECT_EQ(error, row.error) << row.name;
        }
    }
}

// Follows one child from Create to its end: the assignments work only while it is held, and they
// reach the child without touching this process.
TEST_F(SuspendedProcessTest, RunsOnlyWhenReleasedWithTheEnvironmentGivenToIt) {
    const std::string out = home.root() + "/env.txt";
    // The quotes around the variables keep the blank in "a b=c". HOME is printed to show that the
    // inherited environment survives the additions.
    WriteScript(dir + "/show", "echo \"$VS_ONE|$VS_TWO|$HOME\" > '" + out + "'\n");
    platform::CSuspendedProcess process;
    int error = 0;
    ASSERT_TRUE(process.Create(dir + "/show", error)) << error;
    EXPECT_EQ(platform::AddSuspendedEnvironment(process.Pid(), "VS_ONE", "first"), 0);
    // A second assignment to the same name replaces the first, so the script prints "one" and not
    // "first".
    EXPECT_EQ(platform::AddSuspendedEnvironment(process.Pid(), "VS_ONE", "one"), 0);
    EXPECT_EQ(platform::AddSuspendedEnvironment(process.Pid(), "VS_TWO", "a b=c"), 0);
    // An equals sign would end the name early in an environment entry, so it is refused in a name,
    // though the value on the line above may hold one.
    EXPECT_EQ(platform::AddSuspendedEnvironment(process.Pid(), "BAD=NAME", "x"), EINVAL);
    // This number is not a child held for assignments, hence ESRCH.
    EXPECT_EQ(platform::AddSuspendedEnvironment(process.Pid() + 1000000, "VS_ONE", "x"), ESRCH);
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(process.Resume(error)) << error;
    // The newline is the last thing echo writes, so waiting for it avoids reading a half-written
    // line.
    ASSERT_TRUE(test::WaitUntilFileHas(out, "\n"));
    EXPECT_EQ(test::ReadFile(out), "one|a b=c|" + std::string(std::getenv("HOME")) + "\n");
    EXPECT_EQ(std::getenv("VS_ONE"), nullptr);
    EXPECT_TRUE(WaitUntilGone(process.Pid()));
    // Released once: no more assignments.
    EXPECT_EQ(platform::AddSuspendedEnvironment(process.Pid(), "VS_ONE", "x"), ESRCH);
}

// Destroying the object without Resume must end the held child before the program is ever
// executed.
TEST_F(SuspendedProcessTest, AChildLetGoNeverRunsTheProgramAndEnds) {
    const std::string marker = home.root() + "/ran.txt";
    WriteScript(dir + "/touch", "echo ran > '" + marker + "'\n");
    int pid = -1;
    {
        // The inner block ends the object's life while the test goes on. The pid is copied out
        // because the object is gone when it is needed.
        platform::CSuspendedProcess process;
        int error = 0;
        ASSERT_TRUE(process.Create(dir + "/touch", error)) << error;
        pid = process.Pid();
        EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
    }
    EXPECT_TRUE(WaitUntilGone(pid));
    // Checked only after the child is gone, since a child still alive could write the marker
    // later.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SuspendedProcessTest, AFailedExecIsReportedOnResume) {
    // A script whose interpreter is missing passes the lookup but cannot be executed.
    test::WriteFile(dir + "/broken", "#!/no/such/interpreter\n");
    fs::permissions(dir + "/broken", fs::perms::owner_all);
    platform::CSuspendedProcess process;
    int error = 0;
    // Create succeeds because the exec itself happens only on release. That is why the failure
    // comes from Resume.
    ASSERT_TRUE(process.Create(dir + "/broken", error)) << error;
    EXPECT_FALSE(process.Resume(error));
    // The script exists, so ENOENT here is about its interpreter.
    EXPECT_EQ(error, ENOENT);
}

// A proxy object that fails and remembers which process it was given.
class FailingProxyApp final : public IProxyApp {
public:
    // Returns a failure code whatever the proxy text, so the launch has to deal with a child
    // already created but left without a proxy.
    int32_t SetProcessProxy(const std::string&, uint32_t processId) override {
        pid = static_cast<int>(processId);
        return static_cast<int32_t>(0x80004005u);
    }
    // Stays -1 until the object is called, so a positive value proves that the launch got as far
    // as setting the proxy.
    int pid = -1;
};

// Gives each test a home, a trace, a desktop that records messages and a real proxy object. Tests
// that need a failing proxy bring their own object.
class HttpLaunchTest : public ::testing::Test {
protected:
    HttpLaunchTest() : trace(home.root() + "/trace.log") {
        for (const char* name : kProxyVariables)
            home.SetEnv(name, nullptr);
        int32_t result = 0;
        proxyApp = CreateProxyAppInstance(kProxyAppClassId, kProxyAppInterfaceId, result);
    }

    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const auto& message : desktop.messages())
            texts.push_back(message.text);
        return texts;
    }

    // Declared before trace, because members are built in this order and the trace file lies under
    // home.root().
    test::TempHome home;
    test::TraceCapture trace;
    test::RecordingDesktop desktop;
    std::unique_ptr<IProxyApp> proxyApp;
};

// The judge's page shows the address it was visited from, so finding the proxy's outgoing address
// in the saved page proves the route. Two unrelated clients show that it does not depend on one
// program's habits.
TEST_F(HttpLaunchTest, LaunchedProgramsReachTheJudgeThroughTheirOwnProxy) {
    test::Tinyproxy proxy(test::PickLoopbackEndpoint().address);
    test::JudgeProcess judge({.countries = {{proxy.outgoing(), "DE"}}});
    const std::string page = home.root() + "/page.txt";
    const struct {
        const char* name;
        std::string application;
        std::string parameters;
    } rows[] = {
        {"small client", HTTP_CLIENT, judge.Url("/") + " \"" + page + "\""},
        {"curl", "/usr/bin/curl", "-s -q -o \"" + page + "\" " + judge.Url("/")},
    };
    for (const auto& row : rows) {
        // Without this the second row could pass on the page saved by the first.
        fs::remove(page);
        WriteProfileString(kSettingsSection, "AppCmdLine", row.parameters.c_str());
        ASSERT_TRUE(RunWithHttpProxyLaunch(nullptr, row.application, proxy.endpoint().text(),
                                           proxyApp.get()))
            << row.name;
        ASSERT_TRUE(test::WaitUntilFileHas(page, proxy.outgoing())) << row.name;
        EXPECT_TRUE(trace.Has("Run: success")) << row.name;
        // The proxy belongs to the child alone, so this process must still have none of the
        // variables after the launch.
        for (const char* name : kProxyVariables)
            EXPECT_EQ(std::getenv(name), nullptr) << row.name << " " << name;
    }
    EXPECT_TRUE(desktop.messages().empty());
    // Without a proxy the client fetches nothing: it was the launch that gave it one.
    EXPECT_EQ(test::RunProgram({HTTP_CLIENT, judge.Url("/"), page}).exitCode, 3);
}

// Under GNOME, Chromium takes the desktop's proxy settings over the environment: it is given
// its proxy on the command line, and starts on the anonymous profile.
TEST_F(HttpLaunchTest, ChromiumUnderGnomeReachesTheJudgeThroughItsProxy) {
    const std::string chromium = "/usr/bin/chromium";
    if (::access(chromium.c_str(), X_OK) != 0)
        GTEST_SKIP() << "Chromium is not installed";
    // Keeps whatever the browser writes under HOME inside the temporary directory.
    home.SetEnv("HOME", home.root().c_str());
    home.SetEnv("XDG_CURRENT_DESKTOP", "GNOME");
    test::Tinyproxy proxy(test::PickLoopbackEndpoint().address);
    test::JudgeProcess judge({.countries = {{proxy.outgoing(), "DE"}}});
    // Loopback goes around any proxy unless told otherwise, and the lab judge is on loopback.
    std::string parameters =
        "--headless --disable-gpu --proxy-bypass-list=\"<-loopback>\" "
        "--dump-dom " +
        judge.Url("/by-chromium");
    if (::geteuid() == 0)
        parameters = "--no-sandbox " + parameters;  // its sandbox refuses to run as root
    WriteProfileString(kSettingsSection, "AppCmdLine", parameters.c_str());
    ASSERT_TRUE(RunWithHttpProxyLaunch(nullptr, chromium, proxy.endpoint().text(), proxyApp.get()));
    // A successful launch says nothing about the page having loaded, so the judge's log is polled.
    // If time runs out, the checks below fail and print the log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (judge.AccessLog().find("/by-chromium") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read once, so that both checks judge the same text.
    const std::string log = judge.AccessLog();
    EXPECT_NE(log.find(" " + proxy.outgoing() + " \"GET /by-chromium"), std::string::npos) << log;
    // A visit that went round the proxy over loopback would show this address.
    EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(home.data() + "/Veilstrand/browser-profiles/chromium/Local State"));
    EXPECT_TRUE(desktop.messages().empty());
}

// The program's name holds a blank and the line ends in one. The script must still be found and
// must count 0 arguments, not one empty one.
TEST_F(HttpLaunchTest, EmptyParametersGiveThePathAndOneBlank) {
    const std::string out = home.root() + "/args.txt";
    const std::string program = home.root() + "/count args";
    WriteScript(program, "echo \"$#\" > '" + out + "'\n");
    WriteProfileString(kSettingsSection, "AppCmdLine", "");
    ASSERT_TRUE(RunWithHttpProxyLaunch(nullptr, program, "127.0.9.9:3128", proxyApp.get()));
    ASSERT_TRUE(test::WaitUntilFileHas(out, "\n"));
    EXPECT_EQ(test::ReadFile(out), "0\n");
}

// Covers an object that fails and proxy texts that the real object refuses. In each case the code
// ends up in the traced message and the program never runs.
TEST_F(HttpLaunchTest, AProxyThatCannotBeAppliedLeavesTheChildUnstarted) {
    const std::string marker = home.root() + "/ran.txt";
    const std::string program = home.root() + "/browser";
    WriteScript(program, "echo ran > '" + marker + "'\n");
    FailingProxyApp failing;
    const struct {
        const char* name;
        IProxyApp* app;
        std::string proxy;
        int32_t code;
    } rows[] = {
        {"object fails", &failing, "127.0.9.9:3128", static_cast<int32_t>(0x80004005u)},
        {"no port", proxyApp.get(), "127.0.9.9", static_cast<int32_t>(0x80070057u)},
        {"blank in the text", proxyApp.get(), "127.0.9.9 :80", static_cast<int32_t>(0x80070057u)},
    };
    for (const auto& row : rows) {
        // A trace of its own for each row, so that a line from an earlier row cannot satisfy this
        // one.
        test::TraceCapture rowTrace(home.root() + "/" + row.name + ".log");
        EXPECT_FALSE(RunWithHttpProxyLaunch(nullptr, program, row.proxy, row.app)) << row.name;
        const std::string message =
            FormatResourceString(IDS_PROXY_SETTINGS_FAILED, row.code, ContactPageURL().c_str());
        EXPECT_TRUE(rowTrace.Has(message)) << row.name;
        // This line tells of the child's creation, which comes before the proxy is set, so it
        // appears although the launch as a whole fails.
        EXPECT_TRUE(rowTrace.Has("Run: success")) << row.name;
    }
    ASSERT_GT(failing.pid, 0);
    EXPECT_TRUE(WaitUntilGone(failing.pid));
    EXPECT_FALSE(fs::exists(marker));
    // No owner: nothing shown, the run flow tells the user.
    EXPECT_TRUE(desktop.messages().empty());
}

// Unlike a proxy that cannot be applied, a failed creation shows its message even without an
// owner, and exactly once.
TEST_F(HttpLaunchTest, AProgramThatCannotBeCreatedIsString24) {
    const std::string missing = home.root() + "/no such/browser";
    EXPECT_FALSE(RunWithHttpProxyLaunch(nullptr, missing, "127.0.9.9:3128", proxyApp.get()));
    const std::string message = FormatResourceString(IDS_CANNOT_RUN_PROCESS, missing.c_str(),
                                                     ENOENT, ContactPageURL().c_str());
    EXPECT_EQ(Texts(), std::vector<std::string>{message});
    EXPECT_TRUE(trace.Has(message));
    // No child was created, so the line that reports creation must be absent.
    EXPECT_FALSE(trace.Has("Run: success"));
}

}  // namespace
