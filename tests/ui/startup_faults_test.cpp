// The real window program started where its settings cannot be saved: it tells what it cannot
// do and why, and loses nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace
