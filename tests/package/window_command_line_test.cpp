// The window program's own options, as the desktop entry, the manual page and scripts use
// them: --help and --version answer before any start-up work and need no display; any other
// argument is refused with exit status 2 and its name on standard error.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <filesystem>
#include <string>

#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

struct CommandLineRow {
    const char* name;
    QStringList arguments;
    bool offscreen;  // a platform to start on; without it there is no display at all
    int exitCode;
    std::string standardOutput;  // the whole of it, or its start when it ends in "..."
    const char* errorHas;
};

class WindowCommandLineTest : public ::testing::TestWithParam<CommandLineRow> {
protected:
    test::TempHome home;
};

TEST_P(WindowCommandLineTest, AnswersOrRefusesBeforeStartUp) {
    const CommandLineRow& row = GetParam();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    if (row.offscreen)
        environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(VEILSTRAND_EXECUTABLE, row.arguments);
    ASSERT_TRUE(program.waitForFinished(30000));
    const std::string out = program.readAllStandardOutput().toStdString();
    const std::string err = program.readAllStandardError().toStdString();

    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err;
    EXPECT_EQ(program.exitCode(), row.exitCode) << err;
    if (row.standardOutput.ends_with("..."))
        EXPECT_TRUE(out.starts_with(row.standardOutput.substr(0, row.standardOutput.size() - 3)))
            << out;
    else
        EXPECT_EQ(out, row.standardOutput);
    EXPECT_NE(err.find(row.errorHas), std::string::npos) << err;
    // No settings, trace or runtime files: start-up never began.
    EXPECT_FALSE(fs::exists(home.config() + "/Veilstrand Anonymizer"));
    EXPECT_FALSE(fs::exists(home.data() + "/Veilstrand"));
    EXPECT_TRUE(!fs::exists(home.runtime()) || fs::is_empty(home.runtime()));
}

const CommandLineRow kRows[] = {
    // The version is the project's, the one the package carries.
    {"Version", {"--version"}, false, 0, "Veilstrand Anonymizer " VEILSTRAND_VERSION "\n", ""},
    {"Help", {"--help"}, false, 0, "Usage: veilstrand [--help | --version]\n...", ""},
    {"ShortHelp", {"-h"}, false, 0, "Usage: veilstrand...", ""},
    {"UnknownOption", {"--bogus"}, true, 2, "", "veilstrand: unknown option '--bogus'"},
    {"StrayArgument", {"stray"}, true, 2, "", "veilstrand: unexpected argument 'stray'"},
    // Qt takes its own options first; what is left is still refused.
    {"UnknownAfterQtOption", {"-reverse", "--bogus"}, true, 2, "", "unknown option '--bogus'"},
};

INSTANTIATE_TEST_SUITE_P(Rows, WindowCommandLineTest, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
