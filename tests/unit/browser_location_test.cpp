#include "shell/browser_location.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/run_capture.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Answers only the one question GetIELocation() asks.
const char kFakeXdgSettings[] =
    "#!/bin/sh\n"
    "if [ \"$1 $2\" = 'get default-web-browser' ]; then echo fake-browser.desktop; exit 0; fi\n"
    "exit 1\n";

void WriteExecutable(const std::string& path, const std::string& body = "#!/bin/sh\nexit 0\n") {
    test::WriteFile(path, body);
    fs::permissions(path, fs::perms(0755));
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Names the rows of a table by their `name` field.
struct CaseName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

// ---------------------------------------------------------------------------------------------
// Exec extraction from desktop files.

struct ExecCase {
    const char* name;
    const char* contents;
    const char* program;
};

class BrowserLocationExec : public testing::TestWithParam<ExecCase> {};

TEST_P(BrowserLocationExec, FindsProgramOfDesktopEntry) {
    EXPECT_EQ(ExecProgramFromDesktopEntry(GetParam().contents), GetParam().program);
}

INSTANTIATE_TEST_SUITE_P(
    BrowserLocation, BrowserLocationExec,
    testing::Values(
        ExecCase{"PlainCommand", "[Desktop Entry]\nName=Browser\nExec=firefox\n", "firefox"},
        ExecCase{"FieldCodesDropped", "[Desktop Entry]\nExec=%k firefox-esr %u %F\n",
                 "firefox-esr"},
        ExecCase{"AbsolutePath", "[Desktop Entry]\nExec=/usr/lib/chromium/chromium %U\n",
                 "/usr/lib/chromium/chromium"},
        ExecCase{"QuotedPathWithBlank",
                 "[Desktop Entry]\nExec=\"/opt/My Browser/browser\" --new-window %u\n",
                 "/opt/My Browser/browser"},
        // In the file: "/opt/a\\"b" -> string escapes give "/opt/a\"b" -> quoting gives /opt/a"b
        ExecCase{"EscapedQuoteInsideQuotes", "[Desktop Entry]\nExec=\"/opt/a\\\\\"b\" %u\n",
                 "/opt/a\"b"},
        ExecCase{"DoublePercentIsPercent", "[Desktop Entry]\nExec=/opt/100%%/browser\n",
                 "/opt/100%/browser"},
        ExecCase{"EnvPrefixSkipped",
                 "[Desktop Entry]\nExec=env MOZ_ENABLE_WAYLAND=1 LANG=C firefox %u\n", "firefox"},
        ExecCase{"EnvWithOptionsRefused", "[Desktop Entry]\nExec=env -u DISPLAY firefox\n", ""},
        ExecCase{"BlanksAroundKeyAndValue", "[Desktop Entry]\nExec =  chromium %U\n", "chromium"},
        ExecCase{"CrLfLineEnds", "[Desktop Entry]\r\nExec=google-chrome %U\r\n", "google-chrome"},
        ExecCase{"ActionGroupIgnored",
                 "[Desktop Action new-window]\nExec=wrong --new-window\n"
                 "[Desktop Entry]\nExec=right %u\n[Desktop Action private]\nExec=wrong2\n",
                 "right"},
        ExecCase{"ExecOnlyInOtherGroup", "[Desktop Entry]\nName=B\n[Desktop Action n]\nExec=b\n",
                 ""},
        ExecCase{"ExecBeforeAnyGroup", "Exec=wrong\n[Desktop Entry]\nName=B\n", ""},
        ExecCase{"SimilarKeysAreNotExec",
                 "[Desktop Entry]\nTryExec=wrong\nExec[de]=wrong\n# Exec=wrong\n", ""},
        ExecCase{"FirstExecWins", "[Desktop Entry]\nExec=first\nExec=second\n", "first"},
        ExecCase{"MissingExec", "[Desktop Entry]\nName=Browser\nType=Application\n", ""},
        ExecCase{"EmptyExec", "[Desktop Entry]\nExec=\n", ""},
        ExecCase{"OnlyFieldCodes", "[Desktop Entry]\nExec=%u\n", ""},
        ExecCase{"NotADesktopFile", "", ""}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// GetIELocation() against fake programs on a private PATH and private data directories.

class BrowserLocationFixture {
public:
    BrowserLocationFixture() {
        fs::create_directories(bin());
        fs::create_directories(opt());
        home_.SetEnv("PATH", bin().c_str());
        const std::string dataDirs = share(1) + ":" + share(2);
        home_.SetEnv("XDG_DATA_DIRS", dataDirs.c_str());
    }

    std::string root() const { return home_.root(); }
    std::string bin() const { return root() + "/bin"; }
    std::string opt() const { return root() + "/opt"; }
    std::string share(int n) const { return root() + "/share" + std::to_string(n); }

    void WriteDesktopFile(const std::string& dataDir, const std::string& contents) {
        fs::create_directories(dataDir + "/applications");
        test::WriteFile(dataDir + "/applications/fake-browser.desktop", contents);
    }

    test::TempHome& home() { return home_; }

private:
    test::TempHome home_;
};

enum class Where { kNowhere, kDataHome, kSecondDataDir };

struct DefaultCase {
    const char* name;
    const char* xdgSettings;  // body of the fake tool, or null for none on PATH
    Where where;
    const char* exec;      // Exec line; @ROOT@ stands for the temporary root
    const char* expected;  // @ROOT@ again; @FALLBACK@ for bin/x-www-browser
};

class BrowserLocationDefault : public testing::TestWithParam<DefaultCase> {};

TEST_P(BrowserLocationDefault, ResolvesDesktopBrowserOrFallsBack) {
    const DefaultCase& row = GetParam();
    BrowserLocationFixture fixture;
    const std::string root = fixture.root();

    WriteExecutable(fixture.bin() + "/my-browser");
    WriteExecutable(fixture.opt() + "/my browser");
    test::WriteFile(fixture.opt() + "/not-executable", "#!/bin/sh\n");
    // The fallback is a symbolic link, as Debian's alternatives are; it must come back as is.
    WriteExecutable(fixture.bin() + "/real-browser");
    fs::create_symlink(fixture.bin() + "/real-browser", fixture.bin() + "/x-www-browser");
    if (row.xdgSettings)
        WriteExecutable(fixture.bin() + "/xdg-settings", row.xdgSettings);

    std::string desktop = std::string("[Desktop Entry]\nType=Application\n") + row.exec + "\n";
    ReplaceAll(desktop, "@ROOT@", root);
    if (row.where == Where::kDataHome)
        fixture.WriteDesktopFile(fixture.home().data(), desktop);
    if (row.where == Where::kSecondDataDir)
        fixture.WriteDesktopFile(fixture.share(2), desktop);

    std::string expected = row.expected;
    ReplaceAll(expected, "@FALLBACK@", fixture.bin() + "/x-www-browser");
    ReplaceAll(expected, "@ROOT@", root);
    EXPECT_EQ(GetIELocation(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    BrowserLocation, BrowserLocationDefault,
    testing::Values(
        DefaultCase{"ExecByNameFoundOnPath", kFakeXdgSettings, Where::kDataHome,
                    "Exec=my-browser %u", "@ROOT@/bin/my-browser"},
        DefaultCase{"ExecByAbsolutePath", kFakeXdgSettings, Where::kDataHome,
                    "Exec=\"@ROOT@/opt/my browser\" %U", "@ROOT@/opt/my browser"},
        DefaultCase{"DesktopFileInDataDirs", kFakeXdgSettings, Where::kSecondDataDir,
                    "Exec=env GDK_BACKEND=x11 my-browser", "@ROOT@/bin/my-browser"},
        DefaultCase{"ExecNamesMissingProgram", kFakeXdgSettings, Where::kDataHome,
                    "Exec=no-such-browser %u", "@FALLBACK@"},
        DefaultCase{"ExecNotExecutable", kFakeXdgSettings, Where::kDataHome,
                    "Exec=@ROOT@/opt/not-executable %u", "@FALLBACK@"},
        DefaultCase{"ExecIsDirectory", kFakeXdgSettings, Where::kDataHome, "Exec=@ROOT@/opt",
                    "@FALLBACK@"},
        DefaultCase{"ExecRelativePath", kFakeXdgSettings, Where::kDataHome, "Exec=bin/my-browser",
                    "@FALLBACK@"},
        DefaultCase{"DesktopFileWithoutExec", kFakeXdgSettings, Where::kDataHome, "Name=B",
                    "@FALLBACK@"},
        DefaultCase{"DesktopFileMissing", kFakeXdgSettings, Where::kNowhere, "", "@FALLBACK@"},
        DefaultCase{"XdgSettingsFails", "#!/bin/sh\necho fake-browser.desktop\nexit 2\n",
                    Where::kDataHome, "Exec=my-browser", "@FALLBACK@"},
        DefaultCase{"XdgSettingsAnswersPath", "#!/bin/sh\necho ../../bin/my-browser\n",
                    Where::kDataHome, "Exec=my-browser", "@FALLBACK@"},
        DefaultCase{"NoXdgSettings", nullptr, Where::kDataHome, "Exec=my-browser", "@FALLBACK@"}),
    CaseName());

TEST(BrowserLocationDefaultDesktop, DataHomeHidesDataDirs) {
    BrowserLocationFixture fixture;
    WriteExecutable(fixture.bin() + "/xdg-settings", kFakeXdgSettings);
    WriteExecutable(fixture.bin() + "/home-browser");
    WriteExecutable(fixture.bin() + "/system-browser");
    WriteExecutable(fixture.bin() + "/firefox");
    fixture.WriteDesktopFile(fixture.share(1), "[Desktop Entry]\nExec=system-browser\n");
    fixture.WriteDesktopFile(fixture.share(2), "[Desktop Entry]\nExec=system-browser\n");
    fixture.WriteDesktopFile(fixture.home().data(), "[Desktop Entry]\nExec=home-browser\n");
    EXPECT_EQ(GetIELocation(), fixture.bin() + "/home-browser");

    // The user's own entry hides the system's even when it points nowhere.
    fixture.WriteDesktopFile(fixture.home().data(), "[Desktop Entry]\nExec=gone\n");
    EXPECT_EQ(GetIELocation(), fixture.bin() + "/firefox");
}

// Without a desktop default: the first known name found on PATH, whatever directory holds it.
struct FallbackCase {
    const char* name;
    std::vector<const char*> files;  // "<dir>/<name>" executables; "!" before: a plain file,
                                     // "/" after: a directory
    const char* expected;            // "<dir>/<name>" or ""
};

class BrowserLocationFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(BrowserLocationFallback, PicksFirstKnownBrowserOnPath) {
    const FallbackCase& row = GetParam();
    BrowserLocationFixture fixture;
    const std::string root = fixture.root();
    // Empty entries must not stand for the current directory, where a decoy waits.
    const std::string path = ":" + root + "/a::" + root + "/b:";
    fixture.home().SetEnv("PATH", path.c_str());
    const fs::path oldCwd = fs::current_path();
    fs::current_path(root);
    WriteExecutable(root + "/firefox");

    for (std::string file : row.files) {
        const bool plain = file.front() == '!';
        const bool directory = file.back() == '/';
        if (plain)
            file.erase(0, 1);
        fs::create_directories(fs::path(root + "/" + file).parent_path());
        if (directory)
            fs::create_directories(root + "/" + file);
        else if (plain)
            test::WriteFile(root + "/" + file, "#!/bin/sh\n");
        else
            WriteExecutable(root + "/" + file);
    }
    const std::string found = GetIELocation();
    fs::current_path(oldCwd);

    EXPECT_EQ(found, *row.expected ? root + "/" + row.expected : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    BrowserLocation, BrowserLocationFallback,
    testing::Values(
        FallbackCase{"NothingAtAll", {}, ""},
        FallbackCase{"UnknownNamesOnly", {"a/opera", "b/links"}, ""},
        FallbackCase{"OnlyChromium", {"b/chromium"}, "b/chromium"},
        FallbackCase{
            "XWwwBrowserBeforeAll",
            {"a/google-chrome", "a/chromium", "a/firefox-esr", "a/firefox", "b/x-www-browser"},
            "b/x-www-browser"},
        FallbackCase{"FirefoxBeforeChromium", {"a/chromium", "b/firefox"}, "b/firefox"},
        FallbackCase{"FirefoxEsrBeforeChromium", {"a/chromium", "b/firefox-esr"}, "b/firefox-esr"},
        FallbackCase{"ChromiumBeforeChrome", {"a/google-chrome", "b/chromium"}, "b/chromium"},
        FallbackCase{"EarlierPathEntryWins", {"a/firefox", "b/firefox"}, "a/firefox"},
        FallbackCase{"NonExecutableSkipped", {"!a/firefox", "b/firefox"}, "b/firefox"},
        FallbackCase{"DirectorySkipped", {"a/firefox/", "b/firefox"}, "b/firefox"}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// RunAndCapture.

TEST(RunCapture, CollectsStdoutOnlyAndReportsExitStatus) {
    struct Row {
        const char* script;
        bool succeeds;
        const char* output;
    };
    const Row rows[] = {
        {"printf 'one\\ntwo'", true, "one\ntwo"},
        {"echo out; echo err >&2", true, "out\n"},
        {"cat; echo read-nothing", true, "read-nothing\n"},  // stdin is /dev/null
        {"echo partial; exit 3", false, "partial\n"},
        {"echo before; kill -9 $$", false, "before\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        std::string output = "stale";
        EXPECT_EQ(platform::RunAndCapture({"sh", "-c", row.script}, 10000, output), row.succeeds);
        EXPECT_EQ(output, row.output);
    }
}

// More than a pipe holds has to be read while the child runs; a runaway child is cut off.
TEST(RunCapture, LargeOutputReadWhileChildRunsAndCapped) {
    std::string output;
    ASSERT_TRUE(platform::RunAndCapture({"head", "-c", "300000", "/dev/zero"}, 10000, output));
    EXPECT_EQ(output, std::string(300000, '\0'));
    ASSERT_TRUE(platform::RunAndCapture({"head", "-c", "3000000", "/dev/zero"}, 10000, output));
    EXPECT_EQ(output.size(), size_t{1} << 20);
}

// Blocked and ignored signals are inherited through exec; the child must start clean.
TEST(RunCapture, ChildStartsWithoutBlockedOrIgnoredSigpipe) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked;
    sigset_t oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

    std::string output;
    const bool ran = platform::RunAndCapture({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                                             10000, output);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_TRUE(ran);
    const unsigned long long pipeBit = 1ull << (SIGPIPE - 1);
    const unsigned long long termBit = 1ull << (SIGTERM - 1);
    for (const char* field : {"SigBlk:", "SigIgn:"}) {
        const size_t at = output.find(field);
        ASSERT_NE(at, std::string::npos) << output;
        const unsigned long long mask = std::stoull(output.substr(at + 7), nullptr, 16);
        EXPECT_EQ(mask & (pipeBit | termBit), 0u) << field << " " << output;
    }
}

TEST(RunCapture, ArgumentsReachChildUnchanged) {
    std::string output;
    ASSERT_TRUE(platform::RunAndCapture(
        {"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "$HOME", "", "*"}, 10000, output));
    EXPECT_EQ(output, "[a b][$HOME][][*]");
}

TEST(RunCapture, MissingProgramFails) {
    std::string output = "stale";
    EXPECT_FALSE(platform::RunAndCapture({"no-such-program-here"}, 10000, output));
    EXPECT_FALSE(platform::RunAndCapture({"/nonexistent/program"}, 10000, output));
    EXPECT_FALSE(platform::RunAndCapture({}, 10000, output));
    EXPECT_EQ(output, "");
}

// The child prints its pid first, then stays alive past the time-out in different ways.
class RunCaptureTimeout : public testing::TestWithParam<const char*> {};

TEST_P(RunCaptureTimeout, ChildIsKilledAndReaped) {
    std::string output;
    EXPECT_FALSE(platform::RunAndCapture({"/bin/sh", "-c", GetParam()}, 500, output));
    ASSERT_FALSE(output.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(output));
    // A zombie would still accept signal 0; a reaped child is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(RunCapture, RunCaptureTimeout,
                         testing::Values("echo $$; exec sleep 1000",
                                         "echo $$; exec >&-; exec sleep 1000",
                                         "echo $$; trap '' TERM INT HUP; while :; do :; done",
                                         "echo $$; sleep 1000 & wait"));

}  // namespace
