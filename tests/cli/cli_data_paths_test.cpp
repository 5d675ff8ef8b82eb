// veilstrand-cli started from a folder it must not write: installed under <prefix>/bin, or in a
// folder of another user. What it keeps beside itself elsewhere goes to the user's data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/settings.h"
#include "tests/cli/cli_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Runs the CLI from a bin folder in the temporary home and checks that this folder holds just the
// program afterwards. One row supplies a country file under share, as an installation would; the
// other gives the bin folder to another user and supplies none. The trace in the data folder then
// tells which ccodes.txt was loaded: the one under share if installed, else one in the data folder
// that begins with the program's own header. The program is copied and the files are laid out
// before the folder changes owner.
constexpr uid_t kNobody = 65534;

struct StartRow {
    const char* name;
    bool installed;   // <prefix>/share/veilstrand/ccodes.txt beside <prefix>/bin
    bool foreignBin;  // the program's folder belongs to another user (made by root)
};

class CliDataPathsTest : public ::testing::TestWithParam<StartRow> {
protected:
    std::string Bin() const { return home.root() + "/usr/bin"; }
    std::string Share() const { return home.root() + "/usr/share/veilstrand"; }
    std::string Data() const { return home.data() + "/Veilstrand"; }

    static std::vector<std::string> Entries(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    test::TempHome home;
};

TEST_P(CliDataPathsTest, RunsAndWritesNothingBesideItself) {
    const StartRow& row = GetParam();
    if (row.foreignBin && ::geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root";
    const std::string cli = test::InstallCli(Bin());
    if (row.installed) {
        fs::create_directories(Share());
        test::WriteFile(Share() + "/ccodes.txt", "Lab Land:LL\n");
    }
    if (row.foreignBin) {
        // This row runs as root, which can usually write to a folder whoever owns it. A failed
        // write would therefore not turn the program away; the ownership has to.
        ASSERT_EQ(::chown(Bin().c_str(), kNobody, kNobody), 0);
    }
    home.ClearProxyEnvironment();
    // The trace read below is the evidence for which country file was used, so logging has to be
    // on.
    WriteProfileInt(kSettingsSection, "Log", 1);

    const test::CliResult result =
        test::RunCli(cli, {"run", "--proxy", "127.0.0.1:1080", "--", "true"}, home.root());

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Entries(Bin()), std::vector<std::string>{"veilstrand-cli"});
    const std::string database = (row.installed ? Share() : Data()) + "/ccodes.txt";
    const std::string trace = test::ReadFile(Data() + "/veilstrand.log");
    EXPECT_NE(trace.find("  |  LoadCountryList: loading country names from " + database + "\r\n"),
              std::string::npos)
        << trace;
    if (!row.installed) {
        EXPECT_TRUE(test::ReadFile(database).starts_with("# Veilstrand country database\r\n"));
    }
    EXPECT_EQ(GetSettingString("SocksifierLogFile", ""), Data() + "/socksifier.log");
}

const StartRow kStartRows[] = {
    {"Installed", true, false},
    {"FolderOfAnotherUser", false, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, CliDataPathsTest, ::testing::ValuesIn(kStartRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
