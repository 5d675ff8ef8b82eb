/*
 * Loads a country list from lines of the form `name:code`, looks names up by code and turns a
 * filter of codes into a quoted parameter. Each fixture test puts a file, or none, at Path() in a
 * temporary home, calls LoadCountryList and then reads the entries by index. A missing file is
 * first written from the embedded copy, an existing one is left alone, and the trace log in the
 * same home shows which way the load went.
 */
#include "verify/country_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "resources/embedded_resource.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

class CountryListTest : public ::testing::Test {
protected:
    CountryListTest() : trace(home.root() + "/trace.log") {}
    std::string Path() const { return home.root() + "/ccodes.txt"; }
    // Must stay declared before trace, whose constructor argument calls home.root().
    test::TempHome home;
    test::TraceCapture trace;
};

TEST_F(CountryListTest, LinesAreTrimmedSplitAtTheLastColonAndCommentsSkipped) {
    // The three line endings are mixed on purpose. If the lone CR after `XY` did not end its line,
    // the code there would run on into `No colon here`.
    test::WriteFile(Path(),
                    "# a comment:XX\r\n"
                    "\r\n"
                    "  Germany:DE \t\r\n"
                    "Korea, Republic of:KR\n"
                    "Foo:Bar:XY\r"
                    "No colon here\n"
                    "Empty code:\n"
                    "Three:ABC\n"
                    "Germany again:DE\n"
                    "Last line:LL");
    CCountryList list;
    ASSERT_TRUE(list.LoadCountryList(nullptr, Path()));
    // Codes are not checked for length, so an empty one and `ABC` are kept. Only a line without a
    // colon gives no entry.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Germany", "DE"}, {"Korea, Republic of", "KR"}, {"Foo:Bar", "XY"},  {"Empty code", ""},
        {"Three", "ABC"},  {"Germany again", "DE"},      {"Last line", "LL"}};
    ASSERT_EQ(list.GetCount(), static_cast<int>(expected.size()));
    for (int i = 0; i < list.GetCount(); ++i) {
        EXPECT_EQ(list.GetName(i), expected[static_cast<size_t>(i)].first);
        EXPECT_EQ(list.GetCode(i), expected[static_cast<size_t>(i)].second);
    }
    EXPECT_TRUE(trace.Has("LoadCountryList: country loaded: 'Germany:DE'"));
    EXPECT_TRUE(trace.Has("LoadCountryList: country without code, skipping"));
    EXPECT_EQ(list.FindName("DE"), "Germany") << "the first entry wins";
    EXPECT_EQ(list.FindName("de"), "Unknown");
    // An empty code is searched for like any other and finds the entry stored with one; it is no
    // shorthand for `Unknown`.
    EXPECT_EQ(list.FindName(""), "Empty code");
    EXPECT_EQ(list.FindName("ZZ"), "Unknown");
}

TEST_F(CountryListTest, AMissingFileIsWrittenFromTheEmbeddedCopy) {
    CCountryList list;
    ASSERT_TRUE(list.LoadCountryList(nullptr, Path()));
    EXPECT_EQ(list.GetCount(), 234);
    EXPECT_EQ(list.GetName(0), "Afghanistan");
    // With 234 entries the indexes run from 0 to 233, so this is the last one.
    EXPECT_EQ(list.GetCode(233), "ZW");
    EXPECT_EQ(list.FindName("UK"), "United Kingdom");
    EXPECT_EQ(list.FindName("CD"), "Congo, The Democratic Republic of the");
    EXPECT_TRUE(trace.Has("LoadCountryList: file doesn't exist 2, creating new"));
    const EmbeddedResource& embedded = ProgramResources().resources[0];
    EXPECT_EQ(test::ReadFile(Path()),
              std::string(reinterpret_cast<const char*>(embedded.data), embedded.size));
}

TEST_F(CountryListTest, AnExistingFileIsUsedAsItIs) {
    test::WriteFile(Path(), "Lab Land:LL\n");
    CCountryList list;
    ASSERT_TRUE(list.LoadCountryList(nullptr, Path()));
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_EQ(test::ReadFile(Path()), "Lab Land:LL\n");
}

TEST_F(CountryListTest, EmptyFileLoadsNothing) {
    test::WriteFile(Path(), "");
    CCountryList list;
    // An empty file still counts as present: the load succeeds with no entries and does not fall
    // back on the embedded copy.
    EXPECT_TRUE(list.LoadCountryList(nullptr, Path()));
    EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(CountryListTest, LongLinesAreReadInPiecesOf999Bytes) {
    // The first piece is the 999 letters, which hold no colon and are skipped. The second is
    // `Tail:TT`, so the name is `Tail` without the letters before it.
    test::WriteFile(Path(), std::string(999, 'a') + "Tail:TT\n");
    CCountryList list;
    ASSERT_TRUE(list.LoadCountryList(nullptr, Path()));
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.GetName(0), "Tail");
}

TEST_F(CountryListTest, UnusableFilesStopWithTheirInternalError) {
    test::RecordingDesktop desktop;
    CCountryList list;
    // Neither written (its directory is missing) nor opened (a directory stands there).
    EXPECT_FALSE(list.LoadCountryList(nullptr, home.root() + "/missing/ccodes.txt"));
    ::mkdir(Path().c_str(), 0700);
    EXPECT_FALSE(list.LoadCountryList(nullptr, Path()));
    // One message for each failed load, in the order of the calls: 20 when the file cannot be
    // written, 21 when it cannot be opened.
    ASSERT_EQ(desktop.messages().size(), 2u);
    EXPECT_TRUE(desktop.messages()[0].text.starts_with("Internal error 20 : 0."));
    EXPECT_TRUE(trace.Has("LoadCountryList: failed to exract file from resources"));
    EXPECT_TRUE(desktop.messages()[1].text.starts_with("Internal error 21 : 0."))
        << desktop.messages()[1].text;
}

TEST(MakeCountryParamTest, QuotesTheCodesOfEachLine) {
    // Blank lines add neither `''` nor a spare comma, and an empty filter gives an empty
    // parameter.
    const struct {
        const char* filter;
        const char* param;
    } cases[] = {
        {"US\nDE\n", "'US','DE'"},
        {"", ""},
        {"\n\nUS\n\n", "'US'"},
        {"US\r\nDE\r\n", "'US','DE'"},  // a list written with CR LF
    };
    for (const auto& row : cases)
        EXPECT_EQ(MakeCountryParam(row.filter), row.param) << row.filter;
}

}  // namespace
