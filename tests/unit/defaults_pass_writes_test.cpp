// What a start costs: the defaults pass rewrites the settings file at most once and not at all
// when the store is complete, and works the browser out only for a missing key.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/default_configuration.h"
#include "shell/settings.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// The changes made to the entries of a folder while it is watched.
class FolderWatch {
public:
    // Non-blocking, so that Changes() stops once the queue is empty instead of waiting for another
    // event. Changes made before the watch is added are not reported.
    explicit FolderWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, dir.c_str(),
                            IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_DELETE);
    }
    // The destructor closes the descriptor, so a copy would lead to closing it twice.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch() { ::close(fd_); }

    // One entry per change so far: the name, and whether a file came to be there by it (a new
    // file, or one renamed onto the name).
    std::vector<std::pair<std::string, bool>> Changes() {
        std::vector<std::pair<std::string, bool>> changes;
        // The events are read in place through a cast pointer, which needs the buffer aligned for
        // them. One read can return several events.
        alignas(inotify_event) char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // An event about the folder itself carries no name and is listed with an empty
                // one.
                changes.emplace_back(event->len ? event->name : "",
                                     (event->mask & (IN_MOVED_TO | IN_CREATE)) != 0);
                // Each record is followed by `len` bytes of name and padding. Stepping by the
                // structure's size alone would take the name for the next event.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return changes;
    }

private:
    int fd_;
};

class DefaultsPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bin = home.root() + "/bin";
        fs::create_directory(bin);
        // The desktop's answer comes from a stand-in that notes each time it is asked.
        WriteProgram(bin + "/xdg-settings", "echo asked >> '" + Marker() + "'\necho none.desktop");
        // The desktop's answer names an entry that isn't installed here, so the search ends at
        // this program.
        WriteProgram(bin + "/x-www-browser", "");
        home.SetEnv("PATH", bin.c_str());
        home.SetEnv("XDG_DATA_DIRS", home.data().c_str());
        // The folder has to exist before a watch can be put on it; it also keeps its creation out
        // of the counted changes.
        fs::create_directories(fs::path(SettingsFilePath()).parent_path());
        TakeSettingsWriteFailure();  // an earlier test's
    }

    static void WriteProgram(const std::string& path, const std::string& body) {
        test::WriteFile(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    std::string Marker() const { return home.root() + "/xdg-settings-asked"; }
    std::string Browser() const { return home.root() + "/bin/x-www-browser"; }
    bool DesktopAsked() const { return fs::exists(Marker()); }

    test::TempHome home;
};

struct RewriteRow {
    const char* name;
    std::function<void()> before;  // what earlier starts and the user left
    int rewrites;                  // of the settings file by this start's pass
};

// The shared fixture is a plain test class because TEST_F uses it too, so the parameter comes in
// through a second base.
class DefaultsPassRewriteTest : public DefaultsPassTest,
                                public ::testing::WithParamInterface<RewriteRow> {};

TEST_P(DefaultsPassRewriteTest, RewritesTheFileOnlyWhenAValueChanges) {
    // Runs before the watch is set up, so the writes that prepare the store are not counted.
    GetParam().before();
    const std::string file = fs::path(SettingsFilePath()).filename();
    FolderWatch watch(fs::path(SettingsFilePath()).parent_path());

    InitDefaultConfiguration();

    int rewrites = 0;
    const auto changes = watch.Changes();
    for (const auto& [name, arrived] : changes)
        rewrites += arrived && name == file;
    EXPECT_EQ(rewrites, GetParam().rewrites);
    // Stricter than the count: with nothing to store, not even a temporary file or a change of
    // attributes may show up.
    if (GetParam().rewrites == 0) {
        EXPECT_TRUE(changes.empty()) << "nothing in the folder is touched: " << changes.size();
    }
    // Holds for every row: a deleted value and `many` are replaced by 13, and the upgrade leaves
    // the stored 13 as it is.
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 0), 13);
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Version", 0), kSettingsGeneration);
    EXPECT_FALSE(TakeSettingsWriteFailure().has_value());
}

// The first start and the upgrade set many keys and still cost one rewrite, because the pass
// gathers its changes. Text where a number belongs is treated like a missing key.
const RewriteRow kRewriteRows[] = {
    {"FirstStart", [] {}, 1},
    {"SecondStart", [] { InitDefaultConfiguration(); }, 0},
    {"KeyDeletedByHand",
     [] {
         InitDefaultConfiguration();
         WriteProfileString(kSettingsSection, "Maxt", nullptr);
     },
     1},
    {"ValueThatIsNotANumber",
     [] {
         InitDefaultConfiguration();
         WriteProfileString(kSettingsSection, "Maxt", "many");
     },
     1},
    {"UpgradeOfACompleteStore",
     [] {
         InitDefaultConfiguration();
         WriteProfileInt(kSettingsSection, "Version", kSettingsGeneration - 1);
     },
     1},
};

INSTANTIATE_TEST_SUITE_P(Stores, DefaultsPassRewriteTest, ::testing::ValuesIn(kRewriteRows),
                         [](const auto& row) { return std::string(row.param.name); });

struct BrowserRow {
    const char* name;
    // Null and the empty string are different cases: null leaves the key out, while an empty value
    // is stored and must be kept.
    const char* stored;  // WebBrowserPath before the pass; null: missing
    int generation;      // the stored Version
    BrowserDefault browser;
    bool asked;              // whether the desktop is asked for its browser
    const char* afterwards;  // null: the stand-in browser
};

constexpr const char kMissing[] = "<missing>";

class DefaultsPassBrowserTest : public DefaultsPassTest,
                                public ::testing::WithParamInterface<BrowserRow> {};

TEST_P(DefaultsPassBrowserTest, IsWorkedOutOnlyForAMissingKeyThatIsWanted) {
    const BrowserRow& row = GetParam();
    // Makes the store an existing profile of the row's generation before the browser key is added
    // or left out.
    WriteProfileInt(kSettingsSection, "Version", row.generation);
    if (row.stored)
        WriteProfileString(kSettingsSection, "WebBrowserPath", row.stored);

    InitDefaultConfiguration(row.browser);

    EXPECT_EQ(DesktopAsked(), row.asked);
    // The fallback shows whether the key is there at all, which the rows with kSkip need: a key
    // that isn't wanted stays missing.
    EXPECT_EQ(GetSettingString("WebBrowserPath", kMissing),
              row.afterwards ? row.afterwards : Browser());
}

const BrowserRow kBrowserRows[] = {
    {"Missing", nullptr, kSettingsGeneration, BrowserDefault::kWhenMissing, true, nullptr},
    {"Stored", "/opt/mine/browser", kSettingsGeneration, BrowserDefault::kWhenMissing, false,
     "/opt/mine/browser"},
    {"StoredEmpty", "", kSettingsGeneration, BrowserDefault::kWhenMissing, false, ""},
    {"StoredOnUpgrade", "/opt/mine/browser", kSettingsGeneration - 1, BrowserDefault::kWhenMissing,
     false, "/opt/mine/browser"},
    {"MissingOnUpgrade", nullptr, 0, BrowserDefault::kWhenMissing, true, nullptr},
    {"MissingNotWanted", nullptr, kSettingsGeneration, BrowserDefault::kSkip, false, kMissing},
    {"StoredNotWanted", "/opt/mine/browser", kSettingsGeneration, BrowserDefault::kSkip, false,
     "/opt/mine/browser"},
};

INSTANTIATE_TEST_SUITE_P(Keys, DefaultsPassBrowserTest, ::testing::ValuesIn(kBrowserRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DefaultsPassTest, AFailedRewriteIsNotedOnceWithTheFileAndReason) {
    TakeSettingsWriteFailure();
    // A directory in the file's place cannot be replaced by a file, which gives EISDIR even to
    // root, whom file permissions would not stop.
    fs::create_directories(SettingsFilePath());  // the file cannot be replaced
    InitDefaultConfiguration();
    const auto failure = TakeSettingsWriteFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->path, SettingsFilePath());
    EXPECT_EQ(failure->error, EISDIR);
    // Taking the failure also clears it, and the many defaults of one pass leave just one.
    EXPECT_FALSE(TakeSettingsWriteFailure().has_value());
}

TEST_F(DefaultsPassTest, ABatchsValuesAreSeenAtOnceHereAndOnOtherThreads) {
    WriteProfileInt(kSettingsSection, "Maxt", 4);
    {
        const SettingsBatch batch;
        WriteProfileInt(kSettingsSection, "Maxt", 9);
        WriteProfileString(kSettingsSection, "ContentHost", "judge.example");
        EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 0), 9);
        // The thread is joined inside the block, so it reads the values while the batch is still
        // open.
        std::thread([] {
            EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 0), 9);
            EXPECT_EQ(GetSettingString("ContentHost", ""), "judge.example");
        }).join();
    }
    // Read only after the block, because the batch ends with its object and the values have to be
    // in the file from then on.
    const std::string file = test::ReadFile(SettingsFilePath());
    // The line break in the search text makes the match exact: `Maxt=90` would not pass.
    EXPECT_NE(file.find("Maxt=9\n"), std::string::npos) << file;
    EXPECT_NE(file.find("ContentHost=judge.example\n"), std::string::npos) << file;
}

}  // namespace
