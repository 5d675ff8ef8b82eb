// `veilstrand-cli run` sealed or hooked: the setting a profile has, the options that override
// it, and the real launcher where user namespaces are switched off (inside a user namespace of
// the test's own, so the host is untouched).
#include <gtest/gtest.h>

#include <QSettings>
#include <string>
#include <vector>

#include "shell/settings.h"
#include "tests/cli/cli_process.h"
#include "tests/support/temp_home.h"

namespace {

constexpr const char kFallback[] = "veilstrand-cli: sealed launch unavailable (";

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class CliIsolationTest : public ::testing::Test {
protected:
    CliIsolationTest() : cli(test::InstallCli(home.root() + "/bin")) {}

    // The command inside a user namespace whose user namespaces are off, as a host whose
    // sysctl or AppArmor forbids them.
    test::CliResult RunWithoutUserNamespaces(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {
            "-Ur", "sh", "-c", "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\" \"$@\"",
            cli};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::RunCli("/usr/bin/unshare", argv, home.root());
    }

    // Whether the launcher we build makes sealed launches (answers --check-sealed as 0 or 1).
    static bool LauncherMakesSealedLaunches() {
        test::TempHome scratch;
        const int status =
            test::RunCli(VEILSTRAND_TEST_VSS, {"--check-sealed"}, scratch.root()).exitCode;
        return status == 0 || status == 1;
    }

    test::TempHome home;
    const std::string cli;
};

TEST_F(CliIsolationTest, AStoredProfileKeepsNoKeyUntilReset) {
    // A profile of an older release: it has a Version and no LaunchIsolation.
    WriteProfileInt(kSettingsSection, "Version", 50);
    ASSERT_EQ(test::RunCli(cli, {"config", "list"}, home.root()).exitCode, 0);
    QSettings file(QString::fromStdString(SettingsFilePath()), QSettings::IniFormat);
    EXPECT_FALSE(file.contains(QStringLiteral("Settings/LaunchIsolation")));

    const test::CliResult reset =
        test::RunCli(cli, {"config", "reset", "LaunchIsolation"}, home.root());
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_EQ(reset.out, "LaunchIsolation=auto\n");
    EXPECT_EQ(GetSettingString("LaunchIsolation", ""), "auto");
}

// Where sealed launches cannot be made: auto falls back to the hook and says why once, hook
// says nothing, and both run the program; the hook never stands in for --sealed.
TEST_F(CliIsolationTest, WithoutUserNamespacesAutoFallsBackAndSaysSoOnce) {
    const struct {
        const char* name;
        const char* stored;  // LaunchIsolation
        std::vector<std::string> options;
        bool told;
    } rows[] = {
        {"auto", "auto", {}, true},
        {"stored hook", "hook", {}, false},
        {"--hook over auto", "auto", {"--hook"}, false},
    };
    for (const auto& row : rows) {
        WriteProfileString(kSettingsSection, "LaunchIsolation", row.stored);
        std::vector<std::string> arguments = {"run", "--proxy", "127.0.0.1:9"};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        arguments.insert(arguments.end(), {"--", "/bin/echo", "ran"});
        const test::CliResult result = RunWithoutUserNamespaces(arguments);
        EXPECT_EQ(result.exitCode, 0) << row.name << "\n" << result.err;
        EXPECT_EQ(result.out, "ran\n") << row.name;
        EXPECT_EQ(Count(result.err, kFallback), row.told ? 1u : 0u) << row.name << "\n"
                                                                    << result.err;
    }
}

TEST_F(CliIsolationTest, WithoutUserNamespacesSealedIsRefusedWithTheLaunchersReason) {
    if (!LauncherMakesSealedLaunches())
        GTEST_SKIP() << "the launcher built here does not make sealed launches yet";
    for (const bool stored : {false, true}) {
        WriteProfileString(kSettingsSection, "LaunchIsolation", stored ? "sealed" : "hook");
        std::vector<std::string> arguments = {"run", "--proxy", "127.0.0.1:9"};
        if (!stored)
            arguments.push_back("--sealed");
        arguments.insert(arguments.end(), {"--", "/bin/echo", "ran"});
        const test::CliResult result = RunWithoutUserNamespaces(arguments);
        EXPECT_EQ(result.exitCode, 127) << result.err;
        EXPECT_EQ(result.out, "") << "never started unsealed";
        EXPECT_NE(result.err.find("vss: sealed launch unavailable: "), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find(kFallback), std::string::npos) << result.err;
    }
}

TEST_F(CliIsolationTest, ASealedRunStartsTheProgram) {
    if (!LauncherMakesSealedLaunches())
        GTEST_SKIP() << "the launcher built here does not make sealed launches yet";
    test::TempHome scratch;
    const test::CliResult check =
        test::RunCli(VEILSTRAND_TEST_VSS, {"--check-sealed"}, scratch.root());
    if (check.exitCode != 0)
        GTEST_SKIP() << "no sealed launch on this host: " << check.err;
    const test::CliResult result = test::RunCli(
        cli, {"run", "--sealed", "--proxy", "127.0.0.1:9", "--", "/bin/echo", "ran"}, home.root());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "ran\n");
    EXPECT_EQ(result.err.find(kFallback), std::string::npos) << result.err;
}

}  // namespace
