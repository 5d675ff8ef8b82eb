// veilstrand-cli where its settings cannot be saved: one line on standard error says where and
// why, the command goes on, and nothing stored before is lost.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "shell/settings.h"
#include "tests/cli/cli_process.h"
#include "tests/support/confined_program.h"
#include "tests/support/temp_home.h"

namespace {

struct FaultRow {
    const char* label;
    test::FolderFault fault;
    int error;
};

class CliSettingsFailureTest : public ::testing::TestWithParam<FaultRow> {
protected:
    CliSettingsFailureTest() : cli(test::InstallCli(home.root() + "/bin")) {
        // What an earlier start stored; this start's defaults pass would add to it.
        WriteProfileInt(kSettingsSection, "Version", 51);
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", "203.0.113.7");
        WriteProfileInt(kSettingsSection, "Maxt", 7);
    }

    test::TempHome home;
    std::string cli;
};

TEST_P(CliSettingsFailureTest, SaysOnceWhereAndWhyGoesOnAndLosesNothing) {
    const std::string stored = test::ReadFile(SettingsFilePath());
    const std::string after = home.root() + "/after.conf";
    // The program makes no connection: the proxy is never used.
    test::ConfinedProgram program({cli, "run", "--proxy", "127.0.0.1:9", "--", "printf", "ran"},
                                  std::filesystem::path(SettingsFilePath()).parent_path(),
                                  GetParam().fault, home.root() + "/cli", SettingsFilePath(),
                                  after);
    if (!program.unavailable().empty())
        GTEST_SKIP() << program.unavailable();

    EXPECT_EQ(program.Wait(), 0) << program.Err();
    EXPECT_EQ(program.Out(), "ran");
    EXPECT_EQ(program.Err(), "veilstrand-cli: The settings cannot be saved to " +
                                 SettingsFilePath() + ": " + std::strerror(GetParam().error) +
                                 ". What was stored before is kept; changes are not.\n");
    EXPECT_EQ(test::ReadFile(after), stored);
}

INSTANTIATE_TEST_SUITE_P(
    , CliSettingsFailureTest,
    ::testing::Values(FaultRow{"ReadOnlyFolder", test::FolderFault::ReadOnly, EROFS},
                      FaultRow{"FullFileSystem", test::FolderFault::Full, ENOSPC}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
