// The SocksCap launch: the request record, SocksCap's settings store and a whole launch
// through a stand-in launcher.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include <cerrno>
#include <filesystem>

#include "launch/socks_runner.h"
#include "launch/sockscap_launch.h"
#include "platform/named_section.h"
#include "resources/string_table.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/user_messages.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

const std::string kConnections = "Software\\PLACEHOLDER AnEngine\\AnEngine32\\Connections";

// The record as the launcher reads it, laid out by hand.
std::vector<uint8_t> ExpectedRecord(uint32_t pid, const std::string& applicationText,
                                    const std::string& directory) {
    // The record fills the whole 4096-byte section. The zero fill also ends both texts, so the
    // copies below add no terminators.
    std::vector<uint8_t> record(4096, 0);
    record[0] = 2;
    record[1] = 0x25;
    // The process id is stored low byte first: 0x01020304 becomes 04 03 02 01.
    record[4] = pid & 0xFF;
    record[5] = (pid >> 8) & 0xFF;
    record[6] = (pid >> 16) & 0xFF;
    record[7] = static_cast<uint8_t>(pid >> 24);
    // 0x2C is 44, the offset at which the application text is copied below.
    record[10] = 0x2C;
    // The directory follows the text and its ending zero. For "/usr/bin/curl" the quoted text has
    // 15 characters, so the directory starts at 44 + 15 + 1 = 60.
    const size_t directoryAt = 44 + applicationText.size() + 1;
    // One byte holds only the remainder. The directory itself still goes to the full offset.
    record[12] = directoryAt % 256;
    std::copy(applicationText.begin(), applicationText.end(), record.begin() + 44);
    std::copy(directory.begin(), directory.end(), record.begin() + directoryAt);
    return record;
}

TEST(SocksCapRequestTest, RecordBytes) {
    const std::string longDirectory = "/" + std::string(300, 'd');
    // The directory is everything before the last slash, and is empty both for a bare name and for
    // a program directly under the root. A quote inside the path is kept as it is, without
    // escaping.
    const struct {
        const char* name;
        std::string application;
        std::string directory;
    } rows[] = {
        {"ordinary", "/opt/Some App/bin/app run", "/opt/Some App/bin"},
        {"blank-free", "/usr/bin/curl", "/usr/bin"},
        {"separator-free", "curl", ""},
        {"at the root", "/app", ""},
        {"non-ASCII and a quote", "/home/\xc3\xbc/it\"s", "/home/\xc3\xbc"},
        {"very long", longDirectory + "/prog", longDirectory},
    };
    for (const auto& row : rows) {
        std::vector<uint8_t> record;
        ASSERT_TRUE(BuildSocksCapRequest(0x01020304u, row.application, record)) << row.name;
        // The expected text is wrapped in quotes here because the builder adds them itself.
        EXPECT_EQ(record, ExpectedRecord(0x01020304u, "\"" + row.application + "\"", row.directory))
            << row.name;
    }
    // Past offset 255 only the low 8 bits of the directory's offset are stored.
    std::vector<uint8_t> record;
    // The 7 below is "/prog" plus the two quotes. With a directory of 301 characters the offset is
    // 44 + 301 + 7 + 1 = 353, stored as 353 - 256 = 97.
    ASSERT_TRUE(BuildSocksCapRequest(1, longDirectory + "/prog", record));
    EXPECT_EQ(record[12], (44 + longDirectory.size() + 7 + 1) & 0xFF);
    // A record that does not fit the section is refused.
    EXPECT_FALSE(BuildSocksCapRequest(1, "/" + std::string(4100, 'x'), record));
}

// There is no prefix and no padding. Launcher and launch must spell the identifier alike, because
// it is part of the section's name.
TEST(SocksCapRequestTest, IdentifierIsUpperCaseHexadecimal) {
    EXPECT_EQ(SocksCapRequestId(0), "0");
    EXPECT_EQ(SocksCapRequestId(0x6579ABCD), "6579ABCD");
    EXPECT_EQ(SocksCapRequestId(0x1F), "1F");
}

// Prepares a home with an output directory, an install directory and a small script as the
// application. The SocksCap store is left to each test, since several need it incomplete.
class SocksCapLaunchTest : public ::testing::Test {
protected:
    SocksCapLaunchTest() : trace(home.root() + "/trace.log") {
        out = home.root() + "/out";
        install = home.root() + "/SocksCap Install";
        fs::create_directories(out);
        fs::create_directories(install);
        home.SetEnv("FAKE_SOCKSCAP_OUT", out.c_str());
        // Cleared so that the launcher signals as usual. One test sets it to get the opposite.
        home.SetEnv("FAKE_SOCKSCAP_SILENT", nullptr);
        marker = home.root() + "/ran.txt";
        application = home.root() + "/an app";
        // The script appends, so a program started twice would leave two lines and fail the exact
        // comparison with "ran\n".
        test::WriteFile(application, "#!/bin/sh\necho ran >> '" + marker + "'\n");
        fs::permissions(application, fs::perms::owner_all);
        // A generous bound instead of the product's quarter hour, should a launcher get lost.
        SetSocksCapWaitForTesting(std::chrono::seconds(60));
    }
    // The wait is not part of this object and would otherwise carry over into later tests.
    ~SocksCapLaunchTest() override { SetSocksCapWaitForTesting(kSocksCapWait); }

    // SocksCap as installed: every key present, the launcher our stand-in.
    void Install(const std::string& launcher = FAKE_SOCKSCAP) {
        QSettings store(QString::fromStdString(SocksCapSettingsPath()), QSettings::IniFormat);
        // The server, port and version differ from what the main launch test passes, so reading
        // the new values back proves that the launch wrote them.
        store.setValue("Connections/SocksServer", "0.0.0.0");
        store.setValue("Connections/SocksPort", 1);
        store.setValue("Protocol/SocksVersion32", 4);
        store.setValue("AppProfiles/SocksCap32Launcher", QString::fromStdString(launcher));
        store.setValue("Installation/InstallDirectory", QString::fromStdString(install));
        // Puts the values into the file before a launch reads it.
        store.sync();
        // A failed ASSERT in a helper returns only from the helper. The calling test is marked as
        // failed but goes on.
        ASSERT_EQ(store.status(), QSettings::NoError);
    }

    QVariant Stored(const char* key) {
        return QSettings(QString::fromStdString(SocksCapSettingsPath()), QSettings::IniFormat)
            .value(key);
    }

    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const auto& message : desktop.messages())
            texts.push_back(message.text);
        return texts;
    }

    // The code names the step that failed, and the detail is the errno value behind it.
    static std::string InternalError(int code, int detail) {
        return FormatResourceString(IDS_INTERNAL_ERROR, code, detail, ContactPageURL().c_str());
    }

    // Must come before trace, whose path is taken from home.root() during construction.
    test::TempHome home;
    test::TraceCapture trace;
    test::RecordingDesktop desktop;
    std::string out, install, marker, application;
};

TEST_F(SocksCapLaunchTest, LaunchesThroughTheLauncherAndWritesTheProxy) {
    Install();
    // The parameters are passed but must not show up: the record expected below is built from the
    // application alone.
    ASSERT_TRUE(RunSocksifiedSC("127.0.9.9", 1085, 5, application, "-ignored", nullptr));
    // Read without waiting, so the program has to have run by the time the launch returns.
    EXPECT_EQ(test::ReadFile(marker), "ran\n");
    EXPECT_EQ(Stored("Connections/SocksServer").toString(), "127.0.9.9");
    EXPECT_EQ(Stored("Connections/SocksPort").toInt(), 1085);
    EXPECT_EQ(Stored("Protocol/SocksVersion32").toInt(), 5);

    const std::string record = test::ReadFile(out + "/record.bin");
    std::vector<uint8_t> expected;
    // The builder can serve as the reference here because its bytes are checked against a
    // hand-made record in RecordBytes. The process id in it is that of the launching process.
    ASSERT_TRUE(BuildSocksCapRequest(static_cast<uint32_t>(platform::CurrentProcessId()),
                                     application, expected));
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), expected);
    EXPECT_EQ(test::ReadFile(out + "/cwd.txt"), install + "\n");
    std::string id = test::ReadFile(out + "/id.txt");
    // pop_back on an empty string is undefined, so an empty file has to stop the test here.
    ASSERT_FALSE(id.empty());
    // Drops the line end, since the identifier becomes part of file names below.
    id.pop_back();
    EXPECT_TRUE(trace.Has("RunSocksifiedSC: 127.0.9.9 : 1085, 5, exename: " + application));
    EXPECT_TRUE(desktop.messages().empty());
    // The section and its event live only during the launch.
    EXPECT_FALSE(fs::exists("/dev/shm/Sc32Share." + id));
    // Linux keeps a named POSIX semaphore in /dev/shm under its name with "sem." in front.
    EXPECT_FALSE(fs::exists("/dev/shm/sem.Sc32Share." + id + "_E"));
}

TEST_F(SocksCapLaunchTest, TheRunnerRoutesHereWhenSelected) {
    Install();
    // With this setting at 1 the general runner hands the launch to SocksCap. The trace line
    // below, written by that launch, confirms the route.
    WriteProfileInt(kSettingsSection, "SocksifierSelection", 1);
    CSocksRunner runner;  // no socksifier files: only SocksCap can launch
    ASSERT_TRUE(runner.RunSocksified("127.0.9.9", 1085, 4, application, "", nullptr));
    EXPECT_EQ(test::ReadFile(marker), "ran\n");
    EXPECT_TRUE(trace.Has("RunSocksifiedSC: 127.0.9.9 : 1085, 4, exename: " + application));
}

TEST_F(SocksCapLaunchTest, MissingKeysStopBeforeAnythingStarts) {
    // With nothing installed both keys are missing, yet Connections is the one reported, so it is
    // looked up before Protocol.
    const struct {
        const char* name;
        std::vector<const char*> groups;  // groups present in SocksCap's store
        const char* missing;
    } rows[] = {
        {"not installed", {}, "Connections"},
        {"no protocol key", {"Connections"}, "Protocol"},
    };
    for (const auto& row : rows) {
        test::TraceCapture rowTrace(home.root() + "/" + row.name + ".log");
        // Each row starts without a store, so groups from the row before cannot hide a missing
        // one.
        fs::remove(SocksCapSettingsPath());
        {
            // The inner block matters: QSettings writes pending changes when it is destroyed,
            // which must happen before the launch looks. A group exists only through its values,
            // so an unrelated one is stored to create it.
            QSettings store(QString::fromStdString(SocksCapSettingsPath()), QSettings::IniFormat);
            for (const char* group : row.groups)
                store.setValue(QString(group) + "/Other", 1);
        }
        EXPECT_FALSE(RunSocksifiedSC("127.0.9.9", 1085, 5, application, "", nullptr));
        EXPECT_TRUE(rowTrace.Has("RegOpenKeyEx(Software\\PLACEHOLDER AnEngine\\AnEngine32\\" +
                                 std::string(row.missing) + ") failure 2"))
            << row.name;
        EXPECT_TRUE(rowTrace.Has("RunSocksifiedSC: PropagateSettings failure")) << row.name;
        // Without an owner there is no box; nothing was started.
        EXPECT_TRUE(desktop.messages().empty()) << row.name;
        EXPECT_FALSE(fs::exists(marker)) << row.name;
        EXPECT_FALSE(fs::exists(out + "/id.txt")) << row.name;
    }
    // The last row's store is still in place, so the direct call fails on the missing Protocol
    // key.
    EXPECT_FALSE(PropagateSettings("127.0.9.9", 1085, 5));
}

// A value that cannot be read is traced but does not end the launch by itself. It goes on to start
// the launcher, and that failure is what the user sees, with code 7 and the error as detail.
TEST_F(SocksCapLaunchTest, ALauncherThatCannotStartIsCode7) {
    const struct {
        const char* name;
        std::string launcher;
        bool removeInstallDirectory;
        std::string queryFailure;  // a trace line expected before, or ""
        int error;
    } rows[] = {
        {"missing launcher", home.root() + "/no/launcher", false, "", ENOENT},
        {"no launcher value", "", false,
         "RegQueryValueEx(Software\\PLACEHOLDER AnEngine\\AnEngine32\\AppProfiles, "
         "SocksCap32Launcher) failure 2",
         ENOENT},
        {"no install directory value", FAKE_SOCKSCAP, true,
         "RegQueryValueEx(Software\\PLACEHOLDER AnEngine\\AnEngine32\\Installation, "
         "InstallDirectory) failure 2",
         ENOENT},
        {"a quote in the launcher path", home.root() + "/la\"uncher", false, "", EINVAL},
        {"launcher value not one string", "list", false,
         "RegQueryValueEx(Software\\PLACEHOLDER AnEngine\\AnEngine32\\AppProfiles, "
         "SocksCap32Launcher) failure " +
             std::to_string(EINVAL),
         ENOENT},
    };
    for (const auto& row : rows) {
        test::TraceCapture rowTrace(home.root() + "/" + row.name + ".log");
        // Records this row's messages apart from the others, so that exactly one box can be
        // expected for each.
        test::RecordingDesktop rowDesktop;
        // Writes all the values again, which undoes what the previous row removed.
        Install(row.launcher);
        QSettings store(QString::fromStdString(SocksCapSettingsPath()), QSettings::IniFormat);
        if (row.launcher.empty())
            store.remove("AppProfiles/SocksCap32Launcher");
        // A list in place of a single string makes the query fail with EINVAL, while the start
        // that follows still fails with ENOENT.
        if (row.launcher == "list")
            store.setValue("AppProfiles/SocksCap32Launcher", QStringList{FAKE_SOCKSCAP, "x"});
        if (row.removeInstallDirectory)
            store.remove("Installation/InstallDirectory");
        // Removing a group's only value would remove the group as well. These extra values keep
        // both groups present, so that the value query fails and not the opening of the key.
        store.setValue("Installation/Other", 1);
        store.setValue("AppProfiles/Other", 1);
        // The launch reads the store separately, so the removals have to be in the file first.
        store.sync();
        EXPECT_FALSE(RunSocksifiedSC("127.0.9.9", 1085, 5, application, "", nullptr));
        if (!row.queryFailure.empty()) {
            EXPECT_TRUE(rowTrace.Has(row.queryFailure)) << row.name;
        }
        EXPECT_TRUE(rowTrace.Has("CreateProcess error - " + std::to_string(row.error))) << row.name;
        std::vector<std::string> texts;
        for (const auto& message : rowDesktop.messages())
            texts.push_back(message.text);
        EXPECT_EQ(texts, std::vector<std::string>{InternalError(7, row.error)}) << row.name;
        EXPECT_FALSE(fs::exists(marker)) << row.name;
    }
}

// The launcher starts but never reports back, so the launch must give up after its wait and return
// failure with code 6.
TEST_F(SocksCapLaunchTest, ALauncherThatNeverSignalsIsCode6) {
    Install();
    home.SetEnv("FAKE_SOCKSCAP_SILENT", "1");
    // Replaces the fixture's 60 seconds so that the test ends quickly. The destructor restores the
    // normal wait.
    SetSocksCapWaitForTesting(std::chrono::milliseconds(300));
    EXPECT_FALSE(RunSocksifiedSC("127.0.9.9", 1085, 5, application, "", nullptr));
    EXPECT_TRUE(trace.Has("WAS error - " + std::to_string(ETIMEDOUT)));
    EXPECT_EQ(Texts(), std::vector<std::string>{InternalError(6, ETIMEDOUT)});
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SocksCapLaunchTest, TwoLaunchesInOneSecondShareTheNamesAndBothWork) {
    Install();
    // Two quick launches may straddle a second; a few tries find a pair within one.
    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
        fs::remove(out + "/id.txt");
        ASSERT_TRUE(RunSocksifiedSC("127.0.9.9", 1085, 5, application, "", nullptr));
        ASSERT_TRUE(RunSocksifiedSC("127.0.9.9", 1085, 5, application, "", nullptr));
        const std::string ids = test::ReadFile(out + "/id.txt");
        const size_t split = ids.find('\n');
        ASSERT_NE(split, std::string::npos);
        // For "6579ABCD\n6579ABCD\n" the split is at 8, so the first 9 characters are compared
        // with the remaining 9. The line ends are included on both sides.
        sameSecond = ids.substr(0, split + 1) == ids.substr(split + 1);
    }
    EXPECT_TRUE(sameSecond);
}

TEST_F(SocksCapLaunchTest, ASectionNameAlreadyInUseIsTakenOver) {
    Install();
    // Someone holds the sections of this second and the next few.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<std::unique_ptr<platform::CNamedSection>> held;
    // The identifier comes from the current second, so holding five in a row makes a clash certain
    // even if the launch starts a little later.
    for (int64_t second = now; second < now + 5; ++second) {
        // Kept in the vector so that the sections stay held during the launch.
        held.push_back(std::make_unique<platform::CNamedSection>());
        // Nonzero bytes over the full section: any part that the launch failed to overwrite would
        // show up in the final comparison, where most of the record is zero.
        const std::vector<char> junk(4096, 'j');
        ASSERT_EQ(held.back()->Create("Sc32Share." + SocksCapRequestId(second), 4096), 0);
        ASSERT_EQ(held.back()->Write(junk.data(), junk.size()), 0);
    }
    ASSERT_TRUE(RunSocksifiedSC("127.0.9.9", 1085, 5, application, "", nullptr));
    const std::string record = test::ReadFile(out + "/record.bin");
    std::vector<uint8_t> expected;
    ASSERT_TRUE(BuildSocksCapRequest(static_cast<uint32_t>(platform::CurrentProcessId()),
                                     application, expected));
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), expected);
}

}  // namespace
