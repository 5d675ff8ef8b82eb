// The real program, started as a user would start it: its first and second runs, a second
// instance, and its orderly close on SIGTERM.
#include <gtest/gtest.h>

#include <QProcess>
#include <filesystem>

#include "shell/settings.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/ui/wait_until.h"
#include "web/version_check.h"

namespace {

namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy of its own, so that the trace file beside the program belongs to this test.
        fs::create_directory(BinDir());
        fs::copy_file(VEILSTRAND_EXECUTABLE, BinDir() + "/veilstrand");
        home.SetEnv("QT_QPA_PLATFORM", "offscreen");
        home.SetEnv("VEILSTRAND_MESSAGE_LOG", MessageLog().c_str());
        // The main window asks the vendor site for a newer version: ours answers "none".
        home.ClearProxyEnvironment();
        home.SetEnv("VEILSTRAND_VENDOR_SITE",
                    ("http://" + site.address() + ":" + std::to_string(site.port())).c_str());
    }

    std::string BinDir() const { return home.root() + "/bin"; }
    std::string TraceLog() const { return BinDir() + "/veilstrand.log"; }
    std::string FallbackLog() const { return home.data() + "/Veilstrand/veilstrand.log"; }
    std::string MessageLog() const { return home.root() + "/messages.log"; }

    void Start(QProcess& program) {
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QString::fromStdString(BinDir() + "/veilstrand"), {});
        ASSERT_TRUE(program.waitForStarted());
    }

    // Closes the program as the session manager would, and expects a clean exit.
    static void Close(QProcess& program) {
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(60000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }

    bool TraceHas(const std::string& path, const std::string& message) const {
        return test::ReadFile(path).find("  |  " + message + "\r\n") != std::string::npos;
    }

    const std::string verTXT = "4.6.51.2\n2026-01-02\n\n\n\n";
    test::ScriptedPeer site{{test::ScriptedPeer::ReadUntil("\r\n\r\n"),
                             test::ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                      std::to_string(verTXT.size()) +
                                                      "\r\nConnection: close\r\n\r\n" + verTXT)}};
    test::TempHome home;
};

TEST_F(StartupTest, FirstRunConfiguresQuietlyAndTheSecondRunTraces) {
    {
        QProcess program;
        Start(program);
        // The main window comes up after the defaults pass, which writes this key last.
        ASSERT_TRUE(test::WaitUntil([&] {
            return test::ReadFile(SettingsFilePath()).find("VendorSOCKSListRequest=") !=
                   std::string::npos;
        }));
        Close(program);
    }
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Version", 0), 51);
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Log", 0), 1);
    EXPECT_FALSE(fs::exists(TraceLog()));
    EXPECT_FALSE(fs::exists(FallbackLog()));

    {
        QProcess program;
        Start(program);
        ASSERT_TRUE(
            test::WaitUntil([&] { return TraceHas(TraceLog(), "Invoking main dialog box"); }));
        Close(program);
    }
    const std::string log = test::ReadFile(TraceLog());
    EXPECT_TRUE(log.starts_with("Veilstrand Anonymizer trace file. Created at ")) << log;
    for (const char* message :
         {"Veilstrand Anonymizer: version 4.6.51.2", "Dumping current configuration", "Logging: 1",
          "HTTP ptoxy filter: 80", "Initializing default configuration", "Closing application"})
        EXPECT_TRUE(TraceHas(TraceLog(), message)) << message;
    EXPECT_TRUE(log.ends_with("  |  Closing application\r\nTrace file closed.\n")) << log;
    EXPECT_EQ(test::ReadFile(MessageLog()), "");
    for (const char* message : {"Initializing socksifiers", "Closing socks runner"})
        EXPECT_TRUE(TraceHas(TraceLog(), message)) << message;
    EXPECT_FALSE(fs::exists(home.runtime() + "/85156627-DFFE-4e11-90D2-17C71D483CC0"))
        << "the socksifier files are gone after the close";
}

// A start from a terminal says nothing there, the first start (no trace yet) included: the
// trace is set up before anything traces.
TEST_F(StartupTest, PrintsNothingOnTheTerminal) {
    for (const char* run : {"first", "second"}) {
        QProcess program;
        program.start(QString::fromStdString(BinDir() + "/veilstrand"), {});
        ASSERT_TRUE(program.waitForStarted());
        // Its run directory comes with the socksifier, just before the window; it goes at the
        // close.
        const fs::path privateDir = home.runtime() + "/85156627-DFFE-4e11-90D2-17C71D483CC0";
        ASSERT_TRUE(test::WaitUntil([&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(privateDir, error)) {
                if (entry.path().filename().string().starts_with("run-"))
                    return true;
            }
            return false;
        })) << run;
        Close(program);
        std::string said;
        for (const QByteArray& line : program.readAllStandardError().split('\n')) {
            // The offscreen platform of the tests talks about itself; a desktop's does not.
            if (!line.isEmpty() && !line.startsWith("This plugin does not support"))
                said += line.toStdString() + "\n";
        }
        EXPECT_EQ(said, "") << run;
        EXPECT_EQ(program.readAllStandardOutput().toStdString(), "") << run;
    }
}

TEST_F(StartupTest, WritesTheCountryDatabaseBesideItselfOnce) {
    QProcess program;
    Start(program);
    // The socket appears after the single-instance check, long after the database was written.
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(home.runtime() + "/veilstrand.socket"); }));
    Close(program);
    const std::string database = test::ReadFile(BinDir() + "/ccodes.txt");
    EXPECT_TRUE(database.starts_with("# Veilstrand country database\r\n"));
    EXPECT_TRUE(database.ends_with("\r\nZimbabwe:ZW"));
}

TEST_F(StartupTest, UnreadableCountryDatabaseStopsTheStartWithAnError) {
    fs::create_directory(BinDir() + "/ccodes.txt");
    QProcess program;
    Start(program);
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(program.exitCode(), 0);
    EXPECT_TRUE(test::ReadFile(MessageLog()).starts_with("error: Internal error 21 : 0. "));
    EXPECT_FALSE(fs::exists(SettingsFilePath())) << "nothing was configured";
}

TEST_F(StartupTest, SocksifierThatCannotBeWrittenStopsTheStart) {
    // A private directory that is a symbolic link could lead anywhere: it is refused.
    const std::string elsewhere = home.root() + "/elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere,
                                 home.runtime() + "/85156627-DFFE-4e11-90D2-17C71D483CC0");
    QProcess program;
    Start(program);
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_NE(program.exitCode(), 0);
    EXPECT_TRUE(test::ReadFile(MessageLog()).starts_with("error: Internal error 15 : 0. "))
        << test::ReadFile(MessageLog());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Two real programs: the second asks the first to bring its window forward and ends at once,
// with one line on the terminal and no box.
TEST_F(StartupTest, SecondStartRaisesTheFirstWindowAndEndsQuietly) {
    home.SetEnv("XDG_RUNTIME_DIR", nullptr);  // lock and socket then live beside the settings
    WriteProfileInt(kSettingsSection, "Log", 1);
    QProcess first;
    Start(first);
    ASSERT_TRUE(test::WaitUntil([&] { return TraceHas(TraceLog(), "Invoking main dialog box"); }));

    QProcess second;
    second.start(QString::fromStdString(BinDir() + "/veilstrand"), {});
    ASSERT_TRUE(second.waitForStarted());
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(test::ReadFile(MessageLog()), "") << "no box";
    EXPECT_NE(second.readAllStandardError().toStdString().find(
                  "veilstrand: already running; its window was asked to come forward\n"),
              std::string::npos);
    EXPECT_EQ(second.readAllStandardOutput().toStdString(), "");

    // The first instance holds the trace file, so the second traced to the fallback.
    const std::string fallback = test::ReadFile(FallbackLog());
    EXPECT_TRUE(fallback.starts_with("Veilstrand Anonymizer trace file.")) << fallback;
    EXPECT_TRUE(TraceHas(FallbackLog(), "Dumping current configuration"));
    EXPECT_FALSE(TraceHas(FallbackLog(), "Invoking main dialog box"));
    EXPECT_TRUE(fallback.ends_with("Trace file closed.\n"));

    EXPECT_TRUE(test::WaitUntil([&] {
        return TraceHas(TraceLog(),
                        "CheckSingleInstance: another instance asked for the main window");
    }));
    Close(first);
}

// The vendor's site down or refusing at start: the window comes up without a box (every box
// lands in the message log), and the trace keeps the failure.
struct FailingSite {
    const char* name;
    int error;  // the reader's error number the trace names
};

void PrintTo(const FailingSite& row, std::ostream* out) { *out << row.name; }

class FailedVersionCheckTest : public StartupTest,
                               public ::testing::WithParamInterface<FailingSite> {};

TEST_P(FailedVersionCheckTest, ShowsNoBoxAndTracesTheFailure) {
    test::RefusingPort refusing;
    test::ScriptedPeer hangsUp{{test::ScriptedPeer::ReadUntil("\r\n\r\n")}};
    const std::string failing =
        GetParam().error == 7
            ? refusing.Url("")
            : "http://" + hangsUp.address() + ":" + std::to_string(hangsUp.port());
    home.SetEnv("VEILSTRAND_VENDOR_SITE", failing.c_str());
    WriteProfileInt(kSettingsSection, "Log", 1);
    WriteProfileInt(kSettingsSection, "CheckNewVersions", 1);
    QProcess program;
    Start(program);
    ASSERT_TRUE(test::WaitUntil([&] { return TraceHas(TraceLog(), "New version check failed"); }));
    Close(program);
    EXPECT_EQ(test::ReadFile(MessageLog()), "");
    EXPECT_TRUE(TraceHas(TraceLog(), "read URL failure - " + std::to_string(GetParam().error)));
}

INSTANTIATE_TEST_SUITE_P(Site, FailedVersionCheckTest,
                         ::testing::Values(FailingSite{"Refuses", 7}, FailingSite{"HangsUp", 52}),
                         [](const ::testing::TestParamInfo<FailingSite>& row) {
                             return std::string(row.param.name);
                         });

// The window and the terminal show one version, the packages' form.
TEST_F(StartupTest, VersionOptionPrintsTheWindowsVersion) {
    QProcess program;
    program.start(QString::fromStdString(BinDir() + "/veilstrand"), {"--version"});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.readAllStandardOutput().toStdString(),
              "Veilstrand Anonymizer " + ProductVersionText() + "\n");
}

// A session that ends while the window is still starting: the signal is not lost in a start-up
// message (the version check's, shown before the main window exists), and no box holds it up.
class StartupSignalTest : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartupSignalTest, EndsTheProgramInOrder) {
    const int answerDelayMs = GetParam();
    const std::string newer = "4.6.99.0\n2026-12-01\nfaster\nfixes\nnone\n";
    test::ScriptedPeer newerSite{
        {test::ScriptedPeer::ReadUntil("\r\n\r\n"), test::ScriptedPeer::Delay(answerDelayMs),
         test::ScriptedPeer::Send(
             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(newer.size()) +
             "\r\nConnection: close\r\n\r\n" + newer)}};
    home.SetEnv("VEILSTRAND_VENDOR_SITE",
                ("http://" + newerSite.address() + ":" + std::to_string(newerSite.port())).c_str());
    home.SetEnv("VEILSTRAND_MESSAGE_LOG", nullptr);  // real boxes, which nobody answers here
    WriteProfileInt(kSettingsSection, "Log", 1);
    WriteProfileInt(kSettingsSection, "DetailedLog", 10);

    QProcess program;
    Start(program);
    // While the answer is awaited, or once it is in and its box is about to open.
    const std::string awaited =
        answerDelayMs > 0 ? "Reading version info" : "Version info: 4.6.99.0";
    ASSERT_TRUE(test::WaitUntil(
        [&] { return test::ReadFile(TraceLog()).find(awaited) != std::string::npos; }));
    Close(program);
    EXPECT_TRUE(TraceHas(TraceLog(), "Closing application"));
}

INSTANTIATE_TEST_SUITE_P(WhileTheVersionCheck, StartupSignalTest, ::testing::Values(2000, 0),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param > 0 ? "Waits" : "ShowsItsBox");
                         });

}  // namespace
