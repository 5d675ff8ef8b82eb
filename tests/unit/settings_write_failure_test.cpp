// A settings write that does not reach the file is noted with the file and the reason, and
// told once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "shell/settings.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Faults that hold for root too (CI runs as root, to whom permissions mean nothing).
struct Fault {
    // Becomes the last part of the test's name, so it may hold only characters that GoogleTest
    // accepts there.
    const char* label;
    // Runs in the test body after the fixture is built and before the first write, as the fault
    // has to be in place by then.
    void (*prepare)(test::TempHome& home);
    // The errno value that the failed write must report for this fault.
    int error;
};

// Points the configuration home at a regular file. A path that goes on below a file cannot be
// resolved, hence ENOTDIR.
void ConfigHomeIsAFile(test::TempHome& home) {
    test::WriteFile(home.root() + "/not-a-folder", "x");
    home.SetEnv("XDG_CONFIG_HOME", (home.root() + "/not-a-folder").c_str());
}

// Creates the parent folders as well, so the path is complete and the write fails because its last
// part is a directory, hence EISDIR.
void SettingsFileIsAFolder(test::TempHome&) {
    fs::create_directories(SettingsFilePath());
}

class SettingsWriteFailure : public ::testing::TestWithParam<Fault> {
protected:
    // Failures of earlier tests in this process are not this test's.
    SettingsWriteFailure() { TakeSettingsWriteFailure(); }

    test::TempHome home;
};

TEST_P(SettingsWriteFailure, FirstFailureIsNotedWithFileAndReasonAndToldOnce) {
    GetParam().prepare(home);
    EXPECT_FALSE(WriteProfileInt(kSettingsSection, "Maxt", 20));
    EXPECT_FALSE(WriteProfileString(kSettingsSection, "ContentHost", "judge.example"));

    // Set up after the failing writes, so the one message it holds comes from the report calls
    // below. Two writes failed, yet the first report covers both and the second finds nothing left
    // to tell.
    test::RecordingDesktop desktop;
    EXPECT_TRUE(ReportSettingsWriteFailure(nullptr));
    EXPECT_FALSE(ReportSettingsWriteFailure(nullptr)) << "told once";
    ASSERT_EQ(desktop.messages().size(), 1u);
    const test::RecordingDesktop::Message& message = desktop.messages().front();
    EXPECT_EQ(message.icon, MessageIcon::Warning);
    EXPECT_EQ(message.text, "The settings cannot be saved to " + SettingsFilePath() + ": " +
                                std::strerror(GetParam().error) +
                                ". What was stored before is kept; changes are not.");
}

TEST_P(SettingsWriteFailure, IsKeptUntilTakenAndThenForgotten) {
    GetParam().prepare(home);
    EXPECT_FALSE(WriteProfileInt(kSettingsSection, "Maxt", 20));
    EXPECT_FALSE(WriteProfileInt(kSettingsSection, "Maxt", 21));
    // Taking hands over the note and clears it: after two failures one take returns a value and
    // the next returns none.
    const auto failure = TakeSettingsWriteFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->path, SettingsFilePath());
    EXPECT_EQ(failure->error, GetParam().error) << std::strerror(failure->error);
    EXPECT_FALSE(TakeSettingsWriteFailure().has_value());
}

// The prefix is left empty, so the label alone tells the instances apart.
INSTANTIATE_TEST_SUITE_P(, SettingsWriteFailure,
                         ::testing::Values(Fault{"ConfigHomeIsAFile", ConfigHomeIsAFile, ENOTDIR},
                                           Fault{"SettingsFileIsAFolder", SettingsFileIsAFolder,
                                                 EISDIR}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(SettingsWriteSuccess, TellsNothing) {
    test::TempHome home;
    // Drops any note left in this process by an earlier test, which the report below would
    // otherwise tell.
    TakeSettingsWriteFailure();
    EXPECT_TRUE(WriteProfileInt(kSettingsSection, "Maxt", 20));
    test::RecordingDesktop desktop;
    EXPECT_FALSE(ReportSettingsWriteFailure(nullptr));
    EXPECT_TRUE(desktop.messages().empty());
}

}  // namespace
