// veilstrand-cli asks the desktop for its browser (a run of xdg-settings, dozens of processes)
// only for a command that shows the browser setting, and then only once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/settings.h"
#include "tests/cli/cli_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Each row runs one command twice in the same fresh home and checks how often the desktop was
// asked for its browser. SetUp puts a shell stub named xdg-settings first in PATH; every call adds
// one line to the marker file, and TimesAsked counts those lines. A row with asked set expects one
// line after two starts, so the first start must have stored the answer. The other rows expect no
// line and no stored key.
struct CommandRow {
    const char* name;
    std::vector<std::string> arguments;
    bool asked;  // on a new profile
};

class CliBrowserDefaultTest : public ::testing::TestWithParam<CommandRow> {
protected:
    void SetUp() override {
        const std::string stubs = home.root() + "/stubs";
        fs::create_directory(stubs);
        const std::string desktop = stubs + "/xdg-settings";
        test::WriteFile(desktop,
                        "#!/bin/sh\necho asked >> '" + Marker() + "'\necho none.desktop\n");
        fs::permissions(desktop, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The stub folder goes first so that it shadows a real xdg-settings, and the old PATH
        // stays behind it because the Run row names true without a folder.
        home.SetEnv("PATH", (stubs + ":" + (path ? path : "/usr/bin:/bin")).c_str());
        home.SetEnv("XDG_DATA_DIRS", home.data().c_str());
        home.ClearProxyEnvironment();
    }

    std::string Marker() const { return home.root() + "/asked"; }
    // A command that never calls the stub leaves no marker file, so the rows that expect zero
    // depend on ReadFile giving text without line ends for a missing file.
    int TimesAsked() const {
        const std::string lines = test::ReadFile(Marker());
        return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    }

    test::TempHome home;
};

TEST_P(CliBrowserDefaultTest, AsksOnlyForACommandThatShowsIt) {
    const CommandRow& row = GetParam();
    const std::string cli = test::InstallCli(home.root() + "/bin");
    for (int start = 0; start < 2; ++start) {
        const test::CliResult result = test::RunCli(cli, row.arguments, home.root());
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
    EXPECT_EQ(TimesAsked(), row.asked ? 1 : 0) << "the second start finds the key stored";
    EXPECT_EQ(GetSettingString("WebBrowserPath", "<missing>") != "<missing>", row.asked);
}

const CommandRow kCommandRows[] = {
    {"ConfigList", {"config", "list"}, true},
    {"ConfigGetBrowser", {"config", "get", "WebBrowserPath"}, true},
    {"ConfigGetOther", {"config", "get", "Maxt"}, false},
    {"ConfigSet", {"config", "set", "Maxt", "7"}, false},
    {"Run", {"run", "--proxy", "127.0.0.1:9", "--", "true"}, false},
};

INSTANTIATE_TEST_SUITE_P(Commands, CliBrowserDefaultTest, ::testing::ValuesIn(kCommandRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
