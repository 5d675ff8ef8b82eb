/*
 * Covers the data that the detector works with: queue entries, the country filter and the proxy
 * chosen in the dialog. The queue and entry tests need no settings. The filter test runs through
 * the settings store, since both the country list and the switch that enables it come from there.
 * It depends on order: the text is loaded on request, while the switch takes effect without
 * another load.
 */
#include "engine/socks_detector.h"

#include <gtest/gtest.h>

#include "engine/proxy_queue.h"
#include "shell/settings.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

// Value-initialised, so the fields not set here start out as zero or empty.
ProxyEntry Entry(const char* address, int port) {
    ProxyEntry entry{};
    entry.SetAddress(address);
    entry.port = port;
    return entry;
}

TEST(ProxyQueueTest, IsFirstInFirstOutAndKeepsDuplicates) {
    ProxyQueue queue;
    ProxyEntry out = Entry("untouched", 7);
    // A pop from an empty queue returns false and leaves the caller's entry as it was.
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_STREQ(out.address, "untouched");
    EXPECT_EQ(out.port, 7);

    // The first address is pushed twice and must come out twice, in the order of the pushes.
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.1"})
        queue.Push(Entry(address, 1080));
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.1"}) {
        ASSERT_TRUE(queue.TryPop(out));
        EXPECT_STREQ(out.address, address);
    }
    EXPECT_FALSE(queue.TryPop(out));
    queue.Push(Entry("192.0.2.3", 1080));
    queue.Clear();
    EXPECT_FALSE(queue.TryPop(out));
}

TEST(ProxyEntryTest, TextsAreCutToTheirFields) {
    ProxyEntry entry{};
    EXPECT_EQ(entry.port, 0);
    EXPECT_STREQ(entry.country, "");
    // 99 characters are the longest text that fits. Of 150, the first 99 are kept and the text
    // still ends properly, which the conversion to a string relies on.
    entry.SetCountry(std::string(99, 'c'));
    EXPECT_EQ(std::string(entry.country), std::string(99, 'c'));
    entry.SetCountry(std::string(150, 'd'));
    EXPECT_EQ(std::string(entry.country), std::string(99, 'd'));
    entry.SetAddress(std::string(300, '1'));
    EXPECT_EQ(std::string(entry.address).size(), 99u);
    EXPECT_EQ(ProxyTypeText(1), "HTTP");
    EXPECT_EQ(ProxyTypeText(4), "SOCKS4");
    EXPECT_EQ(ProxyTypeText(5), "SOCKS5");
}

TEST(CountryFilterTest, LoadedFromTheSettingAndAppliedOnlyWhenEnabled) {
    test::TempHome home;
    test::TraceCapture trace(home.root() + "/trace.log");
    // Mixed and repeated line breaks: the empty pieces between DE and NL must not become entries,
    // so exactly three countries are traced and stored.
    WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "US\r\nDE\n\n\rNL\n");
    SocksDetector engine;
    EXPECT_TRUE(engine.LoadCountryFilter());
    EXPECT_EQ(engine.GetCountryFilter(), nullptr) << "the filter is off by default";

    // The list is not loaded again after this, so the getter must look at the switch each time it
    // is called.
    WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 1);
    ASSERT_NE(engine.GetCountryFilter(), nullptr);
    // Compares the complete trace too, so an extra load or an empty country would fail the test.
    EXPECT_EQ(*engine.GetCountryFilter(), (CountryFilter{"US", "DE", "NL"}));
    EXPECT_EQ(trace.Messages(), (std::vector<std::string>{
                                    "LoadCountryList: loading country filter",
                                    "LoadCountryList: adding country to filter: 'US'",
                                    "LoadCountryList: adding country to filter: 'DE'",
                                    "LoadCountryList: adding country to filter: 'NL'",
                                    "LoadCountryList: finished loading country filter",
                                }));

    // Enabled with nothing chosen: every country is refused.
    WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "");
    // Loading replaces the old list and does not add to it: the three countries are gone
    // afterwards.
    engine.LoadCountryFilter();
    // An empty filter and no filter differ: a null pointer means the filter is off, an empty list
    // refuses "US".
    ASSERT_NE(engine.GetCountryFilter(), nullptr);
    EXPECT_TRUE(engine.GetCountryFilter()->empty());
    EXPECT_FALSE(is_country_accepted("US", engine.GetCountryFilter()));
}

TEST(SocksDetectorTest, StartsWithItsDefaultsAndKeepsWhatTheDialogSets) {
    test::TempHome home;
    SocksDetector engine;
    // With nothing set the address is empty and the type 0, while the port already has 1080.
    EXPECT_EQ(engine.GetProxyAddress(), "");
    EXPECT_EQ(engine.GetProxyPort(), 1080);
    EXPECT_EQ(engine.GetProxyType(), 0);
    engine.SetProxyAddress("192.0.2.7");
    engine.SetProxyPort(3128);
    engine.SetProxyType(4);
    engine.SetProxyCountry("Germany");
    EXPECT_EQ(engine.GetProxyAddress(), "192.0.2.7");
    EXPECT_EQ(engine.GetProxyPort(), 3128);
    EXPECT_EQ(engine.GetProxyType(), 4);
    EXPECT_EQ(engine.GetProxyCountry(), "Germany");
}

}  // namespace
