/*
 * Exercises the settings store through its free functions, with a real file under a temporary home
 * behind them. Tests either write through the API and read back, or plant raw file text with the
 * fixture's helper and check how the readers cope with it. GoogleTest builds a new fixture for
 * each test, so the temporary home is set up again before each body runs. Readers take the default
 * to return on a miss, which is why the tests pass defaults that differ from the stored values.
 */
#include "shell/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "tests/support/temp_home.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    // Plants raw text, bypassing the writers, so that malformed lines can reach the readers. The
    // folder is made first because this may be the first use of the store in a test; mkdir creates
    // one level, so the configuration directory itself must already exist.
    void WriteStore(const std::string& contents) {
        ::mkdir((home.config() + "/Veilstrand Anonymizer").c_str(), 0700);
        test::WriteFile(SettingsFilePath(), contents);
    }
    test::TempHome home;
};

TEST_F(SettingsTest, LivesInTheConfigDirectoryOfTheUser) {
    EXPECT_EQ(SettingsFilePath(), home.config() + "/Veilstrand Anonymizer/veilstrand.conf");
    WriteProfileInt(kSettingsSection, "Maxt", 13);
    EXPECT_NE(test::ReadFile(SettingsFilePath()).find("[Settings]\nMaxt=13\n"), std::string::npos);
}

TEST_F(SettingsTest, ValuesRoundTrip) {
    EXPECT_TRUE(WriteProfileInt(kSettingsSection, "Negative", -7));
    EXPECT_TRUE(WriteProfileInt(kSettingsSection, "Largest", INT_MAX));
    // Line breaks, a comma, a blank line and percent signs would each upset a line-based or
    // format-string store, so the text has to come back byte for byte.
    const std::string multiline = "GET /x HTTP/1.0\r\nHost: a, b\r\n\r\n%s 100%";
    EXPECT_TRUE(WriteProfileString(kSettingsSection, "Text", multiline.c_str()));
    EXPECT_TRUE(WriteProfileString(kSettingsSection, "Empty", ""));

    EXPECT_EQ(GetProfileInt(kSettingsSection, "Negative", 0), -7);
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Largest", 0), INT_MAX);
    EXPECT_EQ(GetSettingString("Text", nullptr), multiline);
    // A stored empty string counts as present: the reader returns it and not the default.
    EXPECT_EQ(GetSettingString("Empty", "default"), "");
}

TEST_F(SettingsTest, MissingValuesYieldTheReadersDefault) {
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Missing", 42), 42);
    EXPECT_EQ(GetSettingString("Missing", "fallback"), "fallback");
    EXPECT_EQ(GetSettingString("Missing", nullptr), "");
}

TEST_F(SettingsTest, NullStringDeletesTheValue) {
    WriteProfileString(kSettingsSection, "URLListPosition", "3");
    EXPECT_TRUE(WriteProfileString(kSettingsSection, "URLListPosition", nullptr));
    // The value is gone for the reader, which falls back to -1, and the next check shows that the
    // key has left the file too.
    EXPECT_EQ(GetProfileInt(kSettingsSection, "URLListPosition", -1), -1);
    EXPECT_EQ(test::ReadFile(SettingsFilePath()).find("URLListPosition"), std::string::npos);
}

TEST_F(SettingsTest, ValuesThatAreNotNumbersReadAsTheDefault) {
    WriteStore(
        "[Settings]\n"
        "Word=abc\n"
        "Mixed=12abc\n"
        "Huge=99999999999\n"
        "Float=1.5\n"
        "Listed=1,2\n"
        "Spaced= 25 \n"
        "Good=17\n");
    // A number must fill the whole value apart from blanks around it, so " 25 " reads as 25 while
    // "12abc" gives -1 and not 12. 99999999999 is above INT_MAX (2147483647) and yields the
    // default instead of a wrapped number.
    const struct {
        const char* key;
        int expected;
    } cases[] = {{"Word", -1},   {"Mixed", -1},  {"Huge", -1}, {"Float", -1},
                 {"Listed", -1}, {"Spaced", 25}, {"Good", 17}};
    for (const auto& row : cases)
        EXPECT_EQ(GetProfileInt(kSettingsSection, row.key, -1), row.expected) << row.key;
    EXPECT_EQ(GetSettingString("Listed", ""), "1,2") << "an unquoted comma still reads as text";
}

TEST_F(SettingsTest, GarbageAroundValuesDoesNotLoseThem) {
    WriteStore(
        "\x01\x02 binary junk \xff\n"
        "[Stray]\nMaxt=99\n"
        "no equals sign here\n"
        "[Settings]\n"
        "Maxt=4\n"
        "ActiveSOCKSAddress=10.0.0.1\n");
    // The same key stands under [Stray] with 99; the answer 4 shows that the section is respected.
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 13), 4);
    EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), "10.0.0.1");
    // This write changes a file that holds junk, so the reads after it make sure the older values
    // survive the update.
    EnsureProfileInt(false, "NetworkTimeout", 5000);
    EXPECT_EQ(GetProfileInt(kSettingsSection, "NetworkTimeout", 0), 5000);
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 13), 4);
    EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), "10.0.0.1");
}

TEST_F(SettingsTest, UnusableStoreReadsDefaultsAndFailsWrites) {
    ::mkdir((home.config() + "/Veilstrand Anonymizer").c_str(), 0700);
    ::mkdir(SettingsFilePath().c_str(), 0700);  // a directory where the file should be
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 13), 13);
    EXPECT_FALSE(WriteProfileInt(kSettingsSection, "Maxt", 4));
    // Ensure returns nothing to check here, so the failed write shows in the next read, which
    // still gives its own default.
    EnsureProfileString(false, "ContentHost", "judge");
    EXPECT_EQ(GetSettingString("ContentHost", "none"), "none");
}

TEST_F(SettingsTest, EnsureCreatesMissingKeysAndResetOverwrites) {
    EnsureProfileInt(false, "Maxt", 13);
    EnsureProfileString(false, "ContentHost", "judge");
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 0), 13);
    EXPECT_EQ(GetSettingString("ContentHost", ""), "judge");

    // Values unlike the defaults, so that an Ensure call that wrongly overwrote them would show: 4
    // must stay 4 with false and become 13 with true.
    WriteProfileInt(kSettingsSection, "Maxt", 4);
    WriteProfileString(kSettingsSection, "ContentHost", "mine");
    EnsureProfileInt(false, "Maxt", 13);
    EnsureProfileString(false, "ContentHost", "judge");
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 0), 4);
    EXPECT_EQ(GetSettingString("ContentHost", ""), "mine");

    EnsureProfileInt(true, "Maxt", 13);
    EnsureProfileString(true, "ContentHost", "judge");
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 0), 13);
    EXPECT_EQ(GetSettingString("ContentHost", ""), "judge");
}

}  // namespace
