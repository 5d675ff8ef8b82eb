// veilstrand-cli without a runtime directory, where another user got to its temporary folder
// under $TMPDIR first: the command runs from a private folder of its own, leaves the planted one
// alone and traces what it found there; where it cannot make one either, it says why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "shell/installation.h"
#include "shell/settings.h"
#include "tests/cli/cli_process.h"
#include "tests/support/confined_program.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kOtherUser = 65534;

class CliTempDirTest : public ::testing::Test {
protected:
    CliTempDirTest() : cli(test::InstallCli(home.root() + "/bin")) {
        home.SetEnv("XDG_RUNTIME_DIR", nullptr);
        fs::create_directory(tmp);
        home.SetEnv("TMPDIR", tmp.c_str());
        WriteProfileInt(kSettingsSection, "Version", 51);
        WriteProfileInt(kSettingsSection, "Log", 1);
    }

    bool TraceHas(const std::string& message) const {
        return test::ReadFile(home.root() + "/bin/veilstrand.log")
                   .find("  |  " + message + "\r\n") != std::string::npos;
    }

    // The folders this process could have made in $TMPDIR, the planted one aside.
    std::vector<std::string> OwnFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            if (entry.path() != base)
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    test::TempHome home;
    std::string cli;
    const std::string tmp = home.root() + "/tmp";
    const std::string base = tmp + "/veilstrand-" + std::to_string(::geteuid());
    const std::string elsewhere = home.root() + "/elsewhere";
};

struct Planting {
    const char* label;
    // The path another user took, relative to the base, and what it is.
    const char* taken;
    const char* kind;
    bool otherOwner;
};

class CliTempDirPlanted : public CliTempDirTest, public ::testing::WithParamInterface<Planting> {
protected:
    // Plants the row's path; false when that needs root and we are not.
    bool Plant() {
        const Planting& row = GetParam();
        if (std::string(row.kind) == "a symbolic link") {
            fs::create_directory(elsewhere);
            fs::create_directory_symlink(elsewhere, base);
            return true;
        }
        fs::create_directories(base + row.taken);
        test::WriteFile(base + row.taken + "/planted", "planted");
        return ::geteuid() != kOtherUser &&
               ::chown((base + row.taken).c_str(), kOtherUser, kOtherUser) == 0;
    }
};

TEST_P(CliTempDirPlanted, RunsFromAFolderOfItsOwnAndLeavesThePlantedOneAlone) {
    const Planting& row = GetParam();
    if (!Plant())
        GTEST_SKIP() << "only root can give a folder to another user";
    // The program makes no connection: the proxy is never used. The runner puts its folder
    // first on the program's PATH.
    const test::CliResult result = test::RunCli(
        cli, {"run", "--proxy", "127.0.0.1:9", "--", "sh", "-c", "printf %s \"${PATH%%:*}\""},
        home.root());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const fs::path runDirectory = fs::path(result.out).parent_path();
    EXPECT_EQ(runDirectory.parent_path().parent_path().string(), tmp) << result.out;
    EXPECT_TRUE(runDirectory.parent_path().filename().string().starts_with(
        fs::path(base).filename().string() + "-"))
        << result.out;
    EXPECT_EQ(OwnFolders(), std::vector<std::string>{}) << "removed at its close";

    const std::string taken = base + row.taken;
    const unsigned owner = row.otherOwner ? kOtherUser : ::geteuid();
    EXPECT_TRUE(TraceHas("SRGetTempFileName: " + taken + " is " + row.kind + " owned by " +
                         test::OwnerText(owner)));
    struct stat info {};
    ASSERT_EQ(::lstat(taken.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    if (row.otherOwner) {
        EXPECT_EQ(test::ReadFile(taken + "/planted"), "planted");
        EXPECT_EQ(std::distance(fs::directory_iterator(taken), fs::directory_iterator()), 1);
    } else {
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

INSTANTIATE_TEST_SUITE_P(, CliTempDirPlanted,
                         ::testing::Values(Planting{"BaseOfAnotherUser", "", "a folder", true},
                                           Planting{"BaseIsALink", "", "a symbolic link", false},
                                           Planting{"PrivateFolderOfAnotherUser",
                                                    "/85156627-DFFE-4e11-90D2-17C71D483CC0",
                                                    "a folder", true}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(CliTempDirTest, SaysWhoTookTheFolderWhenNoOtherCanBeMade) {
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, base);
    test::ConfinedProgram program({cli, "run", "--proxy", "127.0.0.1:9", "--", "printf", "ran"},
                                  tmp, test::FolderFault::ReadOnly, home.root() + "/cli");
    if (!program.unavailable().empty())
        GTEST_SKIP() << program.unavailable();

    EXPECT_EQ(program.Wait(), 127);
    EXPECT_EQ(program.Out(), "");
    EXPECT_EQ(program.Err(), "veilstrand-cli: The temporary folder " + base +
                                 " cannot be used: it is a symbolic link owned by " +
                                 test::OwnerText(::geteuid()) +
                                 ", not a private folder of yours, and no private folder could "
                                 "be made in its place: Read-only file system.\n");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
