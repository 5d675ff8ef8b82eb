// The real window program started where its settings cannot be saved, or where another user got
// to its temporary folder first: it tells what it cannot do and why, and loses nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>

#include "shell/settings.h"
#include "tests/support/confined_program.h"
#include "tests/support/temp_home.h"
#include "tests/ui/wait_until.h"

namespace {

namespace fs = std::filesystem;

class StartupFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy of its own, so that the trace file beside the program belongs to this test.
        fs::create_directory(BinDir());
        fs::copy_file(VEILSTRAND_EXECUTABLE, Program());
        home.SetEnv("QT_QPA_PLATFORM", "offscreen");
        home.SetEnv("VEILSTRAND_MESSAGE_LOG", MessageLog().c_str());
        home.ClearProxyEnvironment();
        // What an earlier start stored: no version check, and a trace to show how far it got.
        WriteProfileInt(kSettingsSection, "Version", 51);
        WriteProfileInt(kSettingsSection, "CheckNewVersions", 0);
        WriteProfileInt(kSettingsSection, "Log", 1);
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", "203.0.113.7");
    }

    std::string BinDir() const { return home.root() + "/bin"; }
    std::string Program() const { return BinDir() + "/veilstrand"; }
    std::string MessageLog() const { return home.root() + "/messages.log"; }

    bool TraceHas(const std::string& message) const {
        return test::ReadFile(BinDir() + "/veilstrand.log").find("  |  " + message + "\r\n") !=
               std::string::npos;
    }
    bool WindowIsUp() const { return TraceHas("Invoking main dialog box"); }

    // Without a runtime directory, with $TMPDIR in the test's home and the per-user folder there
    // a link that another user planted.
    std::string PlantTempLink() {
        home.SetEnv("XDG_RUNTIME_DIR", nullptr);
        fs::create_directories(Tmp());
        home.SetEnv("TMPDIR", Tmp().c_str());
        fs::create_directory(Elsewhere());
        const std::string base = Tmp() + "/veilstrand-" + std::to_string(::geteuid());
        fs::create_directory_symlink(Elsewhere(), base);
        return base;
    }
    std::string Tmp() const { return home.root() + "/tmp"; }
    std::string Elsewhere() const { return home.root() + "/elsewhere"; }

    test::TempHome home;
};

TEST_F(StartupFaultTest, ReadOnlySettingsFolderIsToldOnceAndLosesNothing) {
    const std::string stored = test::ReadFile(SettingsFilePath());
    const std::string after = home.root() + "/after.conf";
    test::ConfinedProgram program({Program()}, fs::path(SettingsFilePath()).parent_path(),
                                  test::FolderFault::ReadOnly, home.root() + "/window",
                                  SettingsFilePath(), after);
    if (!program.unavailable().empty())
        GTEST_SKIP() << program.unavailable();

    ASSERT_TRUE(test::WaitUntil([&] { return WindowIsUp(); })) << program.Err();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_EQ(test::ReadFile(MessageLog()),
              "warning: The settings cannot be saved to " + SettingsFilePath() +
                  ": Read-only file system. What was stored before is kept; changes are not.\n");
    EXPECT_EQ(test::ReadFile(after), stored);
}

TEST_F(StartupFaultTest, TakenTempFolderIsLeftAloneAndTheWindowStartsWithoutIt) {
    const std::string base = PlantTempLink();
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QString::fromStdString(Program()), {});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(test::WaitUntil([&] { return WindowIsUp(); }));
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 0);

    EXPECT_EQ(test::ReadFile(MessageLog()), "");
    EXPECT_TRUE(TraceHas("SRGetTempFileName: " + base + " is a symbolic link owned by " +
                         test::OwnerText(::geteuid())));
    EXPECT_TRUE(fs::is_empty(Elsewhere()));
    EXPECT_TRUE(fs::is_symlink(base));
    // Its own folder went at its close.
    for (const auto& entry : fs::directory_iterator(Tmp())) {
        EXPECT_FALSE(entry.path().string().starts_with(base + "-")) << entry.path();
    }
}

TEST_F(StartupFaultTest, TakenTempFolderWithoutAnyOtherStopsTheStartAndSaysWhose) {
    const std::string base = PlantTempLink();
    test::ConfinedProgram program({Program()}, Tmp(), test::FolderFault::ReadOnly,
                                  home.root() + "/window");
    if (!program.unavailable().empty())
        GTEST_SKIP() << program.unavailable();

    EXPECT_NE(program.Wait(), 0);
    EXPECT_EQ(test::ReadFile(MessageLog()),
              "error: The temporary folder " + base + " cannot be used: it is a symbolic link " +
                  "owned by " + test::OwnerText(::geteuid()) +
                  ", not a private folder of yours, and no private folder could be made in its "
                  "place: Read-only file system.\n");
    EXPECT_TRUE(fs::is_empty(Elsewhere()));
}

}  // namespace
