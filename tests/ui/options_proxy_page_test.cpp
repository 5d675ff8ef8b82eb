// The Proxy Selection page: what it enables, what it refuses, and what it writes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <map>

#include "resources/string_table.h"
#include "shell/number_text.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "ui/options_sheet.h"
#include "ui/proxy_selection_page.h"

namespace {

using test::Control;

// Checks the first page of the options sheet, preceded by two tests that call the port list and
// integer parsers without any window. The page tests follow one path: write settings, construct a
// COptionsSheet that reads them, act on controls found by name, then compare enabled states,
// recorded messages or the settings written back. The settings must be in place before the sheet
// is constructed. Tests with a loop build a new sheet on each pass, while the stored settings and
// recorded messages carry over, so passes write what they depend on and count messages from their
// own start.
TEST(PortListTest, ReadsTheListAsTheFilterDoes) {
    // Empty items are skipped, but at least one port must remain: ",80," passes and ",,," does
    // not. An item is read from its leading number, so "80a" counts as 80, and a blank or plus
    // sign in front is accepted. One bad item spoils the list: "80,0" fails on the range 1 to
    // 65535, "80,x" because x has no number.
    const struct {
        const char* text;
        bool valid;
    } rows[] = {
        {"80,1080,3210", true}, {",80,", true},    {"80,,1080", true}, {"80a", true},
        {" 80, +1080", true},   {"1,65535", true}, {"", false},        {",", false},
        {",,,", false},         {"0", false},      {"65536", false},   {"-5", false},
        {"80,0", false},        {"abc", false},    {"80,x", false},    {"99999999999999", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsValidPortList(row.text), row.valid) << '"' << row.text << '"';
}

TEST(DialogIntTest, AcceptsWhatTheIntegerFieldsAccept) {
    // Stricter than the port list: "12a" is refused as a whole, where "80a" passes there. Blanks
    // may surround the number but not split it. 2147483647 is the largest int and is accepted; one
    // more is refused instead of wrapping round.
    const struct {
        const char* text;
        bool valid;
        int value;
    } rows[] = {
        {"1080", true, 1080},
        {" 42 ", true, 42},
        {"-7", true, -7},
        {"+9", true, 9},
        {"2147483647", true, 2147483647},
        {"", false, 0},
        {"  ", false, 0},
        {"12a", false, 0},
        {"1 2", false, 0},
        {"-", false, 0},
        {"2147483648", false, 0},
    };
    for (const auto& row : rows) {
        // No row expects -1, so a call that reports success without setting the value is noticed.
        int value = -1;
        EXPECT_EQ(ParseDialogInt(row.text, value), row.valid) << '"' << row.text << '"';
        // After a refusal the value is not compared; the 0 in those rows is only a filler.
        if (row.valid) {
            EXPECT_EQ(value, row.value) << row.text;
        }
    }
}

class ProxySelectionPageTest : public test::UiTest {
protected:
    ProxySelectionPageTest() {
        SetProxy("192.0.2.7", 1080, 5);
        // Type 1 is Automatic, 0 is Manual. CheckBoxesEnableWhatDependsOnThem relies on this
        // start, because in Manual mode its check boxes are disabled and click() does nothing on a
        // disabled button.
        WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    }

    // Which of the page's controls are enabled, by name.
    static std::map<std::string, bool> Enabled(QWidget& sheet) {
        // isEnabled() also reflects disabled parents, so this is the state the user meets. The
        // whole map is compared at once: a control added to this list needs an entry in the
        // expected map too, or every comparison fails.
        std::map<std::string, bool> enabled;
        for (const char* name :
             {"advancedButton", "countryFilterCheck", "countriesButton", "fastHttpCheck",
              "requireSslCheck", "portFilterCheck", "portListEdit", "portListNote", "addressLabel",
              "addressEdit", "portLabel", "portEdit", "protocolLabel", "protocolCombo"})
            enabled[name] = Control(sheet, name)->isEnabled();
        return enabled;
    }
};

TEST_F(ProxySelectionPageTest, EnablingFollowsModeAndCheckBoxes) {
    // Each of the four bits is one setting, so 0 to 15 covers all combinations. Bits 6, for
    // example, is Automatic with the country filter and fast HTTP on and the port filter off:
    // countriesButton and requireSslCheck are enabled, portListEdit is not.
    for (int bits = 0; bits < 16; ++bits) {
        const bool manual = bits & 1, countries = bits & 2, fastHttp = bits & 4, ports = bits & 8;
        WriteProfileInt(kSettingsSection, "ProxySelectionType", manual ? 0 : 1);
        WriteProfileInt(kSettingsSection, "CountryFilterEnabled", countries);
        WriteProfileInt(kSettingsSection, "UseFastHttpProxy", fastHttp);
        WriteProfileInt(kSettingsSection, "FastHttpProxyPortFilterEnabled", ports);
        COptionsSheet sheet;
        sheet.show();
        // The controls below fastHttpCheck need both Automatic mode and that box checked;
        // portListEdit needs the port filter as well.
        const bool http = !manual && fastHttp;
        const std::map<std::string, bool> expected = {{"advancedButton", !manual},
                                                      {"countryFilterCheck", !manual},
                                                      {"countriesButton", !manual && countries},
                                                      {"fastHttpCheck", !manual},
                                                      {"requireSslCheck", http},
                                                      {"portFilterCheck", http},
                                                      {"portListEdit", http && ports},
                                                      {"portListNote", http},
                                                      {"addressLabel", manual},
                                                      {"addressEdit", manual},
                                                      {"portLabel", manual},
                                                      {"portEdit", manual},
                                                      {"protocolLabel", manual},
                                                      {"protocolCombo", manual}};
        EXPECT_EQ(Enabled(sheet), expected) << "manual " << manual << " countries " << countries
                                            << " fast HTTP " << fastHttp << " ports " << ports;
        // 14 is 2 + 4 + 8: Automatic with all three check boxes set, so every control of that mode
        // is enabled. 15 is the same in Manual mode, where they are all disabled although the
        // boxes stay checked.
        if (bits == 14)
            test::SaveScreenshot(sheet, "options_proxy_selection_automatic");
        if (bits == 15)
            test::SaveScreenshot(sheet, "options_proxy_selection_manual");

        // Manual and back: the HTTP controls come back as the check boxes say.
        Control<QRadioButton>(sheet, manual ? "automaticRadio" : "manualRadio")->click();
        // Clicks the mode the sheet started in, so the map expected at opening must hold again.
        Control<QRadioButton>(sheet, manual ? "manualRadio" : "automaticRadio")->click();
        EXPECT_EQ(Enabled(sheet), expected) << "after switching, bits " << bits;
    }
}

TEST_F(ProxySelectionPageTest, CheckBoxesEnableWhatDependsOnThem) {
    // With all three boxes unchecked, the dependent controls start out disabled and the first
    // clicks have something to change.
    WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 0);
    WriteProfileInt(kSettingsSection, "UseFastHttpProxy", 0);
    WriteProfileInt(kSettingsSection, "FastHttpProxyPortFilterEnabled", 0);
    COptionsSheet sheet;
    sheet.show();
    // The steps build on each other and must keep their order. portFilterCheck can be clicked only
    // once fastHttpCheck is on. The second click on fastHttpCheck disables portListEdit although
    // the port filter is still checked, and the third brings it back for that reason. The last
    // step undoes the first.
    const struct {
        const char* click;
        const char* follows;
        bool enabled;
    } steps[] = {{"countryFilterCheck", "countriesButton", true},
                 {"fastHttpCheck", "requireSslCheck", true},
                 {"portFilterCheck", "portListEdit", true},
                 {"fastHttpCheck", "portListEdit", false},
                 {"fastHttpCheck", "portListEdit", true},
                 {"countryFilterCheck", "countriesButton", false}};
    for (const auto& step : steps) {
        Control<QCheckBox>(sheet, step.click)->click();
        EXPECT_EQ(Control(sheet, step.follows)->isEnabled(), step.enabled)
            << step.click << " -> " << step.follows;
    }
}

TEST_F(ProxySelectionPageTest, LeavingRefusesBadValuesWithTheirMessage) {
    const std::string portList = GetResourceString(IDS_INVALID_PORT_LIST);
    // The port list matters only in Automatic mode with both fast HTTP and the port filter on, so
    // "0" passes as soon as one of the three is missing. The address matters only in Manual mode,
    // where "127.1" is refused and an IPv6 address accepted. A null focus means that the focus is
    // not checked for that row.
    const struct {
        const char* name;
        bool manual;
        const char* address;
        const char* port;
        bool fastHttp;
        bool portFilter;
        const char* ports;
        std::string message;  // "" when the page may be left
        const char* focus;
    } rows[] = {
        // In Automatic mode the port is still checked, though its field is disabled.
        {"port not a number", true, "192.0.2.7", "abc", false, false, "80",
         "Please enter an integer.", "portEdit"},
        {"empty port", false, "192.0.2.7", "", false, false, "80", "Please enter an integer.",
         nullptr},
        {"port 0", false, "192.0.2.7", "0", false, false, "80",
         "Please enter an integer between 1 and 65535.", nullptr},
        {"port 65536", true, "192.0.2.7", "65536", false, false, "80",
         "Please enter an integer between 1 and 65535.", "portEdit"},
        {"manual without address", true, "", "1080", false, false, "80",
         GetResourceString(IDS_INVALID_SOCKS_PROXY), nullptr},
        {"automatic without address", false, "", "1080", false, false, "80", "", nullptr},
        // The socksifier takes a numeric address only.
        {"manual host name", true, "proxy.example", "1080", false, false, "80",
         GetResourceString(IDS_NUMERIC_SOCKS_PROXY), "addressEdit"},
        {"manual short IPv4 form", true, "127.1", "1080", false, false, "80",
         GetResourceString(IDS_NUMERIC_SOCKS_PROXY), "addressEdit"},
        {"manual IPv6", true, "2001:db8::7", "1080", false, false, "80", "", nullptr},
        {"automatic with a host name", false, "proxy.example", "1080", false, false, "80", "",
         nullptr},
        {"bad port list", false, "", "1080", true, true, "80,0", portList, "portListEdit"},
        {"empty port list", false, "", "1080", true, true, "", portList, "portListEdit"},
        {"bad list, filter off", false, "", "1080", true, false, "0", "", nullptr},
        {"bad list, fast HTTP off", false, "", "1080", false, true, "0", "", nullptr},
        {"bad list in manual mode", true, "192.0.2.7", "1080", true, true, "0", "", nullptr},
        {"port 65535", true, "192.0.2.7", "65535", true, true, "80,1080", "", nullptr},
    };
    for (const auto& row : rows) {
        WriteProfileInt(kSettingsSection, "ProxySelectionType", row.manual ? 0 : 1);
        WriteProfileInt(kSettingsSection, "UseFastHttpProxy", row.fastHttp);
        WriteProfileInt(kSettingsSection, "FastHttpProxyPortFilterEnabled", row.portFilter);
        COptionsSheet sheet;
        sheet.show();
        // setText() works on disabled fields too, so a row can hold values the user could not type
        // in its mode.
        Control<QLineEdit>(sheet, "addressEdit")->setText(row.address);
        Control<QLineEdit>(sheet, "portEdit")->setText(row.port);
        Control<QLineEdit>(sheet, "portListEdit")->setText(row.ports);
        // Earlier rows have left their messages in the list, so only the growth from here on
        // belongs to this row.
        const size_t before = desktop.messages().size();

        // The checks run inside this call: it returns false and leaves one message when a value is
        // refused, and returns true without a message otherwise.
        const bool left = sheet.SetActivePage(1);
        EXPECT_EQ(left, row.message.empty()) << row.name;
        if (!row.message.empty()) {
            // Must be fatal: without a new message, back() would show that of an earlier row, or
            // read an empty list.
            ASSERT_EQ(desktop.messages().size(), before + 1) << row.name;
            EXPECT_EQ(desktop.messages().back().text, row.message) << row.name;
            EXPECT_NE(desktop.messages().back().icon, MessageIcon::Information) << row.name;
        } else {
            EXPECT_EQ(desktop.messages().size(), before) << row.name;
        }
        if (row.focus) {
            EXPECT_EQ(sheet.focusWidget(), Control(sheet, row.focus)) << row.name;
        }
        // Taken after the refusal, with the bad list in its field and the focus on it.
        if (std::string(row.name) == "bad port list")
            test::SaveScreenshot(sheet, "options_proxy_selection_bad_port_list");
    }
}

TEST_F(ProxySelectionPageTest, ApplyWritesEveryValue) {
    // Stored values outside the known ones are replaced on writing. A selection type of "7" or
    // "-1" shows as Automatic and is written as 1, while "junk" shows as Manual and is written as
    // 0. For the SOCKS type only "4" gives SOCKS4; "9", "1" and "junk" all end up as 5.
    const struct {
        const char* selectionType;  // as stored
        const char* socksType;
        bool manual;  // as shown
        const char* protocol;
        int writtenSelection;  // as written
        int writtenType;
    } rows[] = {
        {"1", "5", false, "SOCKS5", 1, 5},      {"0", "4", true, "SOCKS4", 0, 4},
        {"7", "9", false, "SOCKS5", 1, 5},      {"-1", "1", false, "SOCKS5", 1, 5},
        {"junk", "junk", true, "SOCKS5", 0, 5},
    };
    for (const auto& row : rows) {
        // Written as strings, since WriteProfileInt() could not store "junk".
        WriteProfileString(kSettingsSection, "ProxySelectionType", row.selectionType);
        WriteProfileString(kSettingsSection, "ActiveSOCKSType", row.socksType);
        // A numeric address is needed in the rows that show Manual mode, or OK would be refused.
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", "198.51.100.7");
        WriteProfileInt(kSettingsSection, "ActiveSOCKSPort", 8080);
        WriteProfileInt(kSettingsSection, "StartFromFirst", 1);
        // The carriage return and the unknown code XX must both survive. The country dialog would
        // drop them, but it is not opened here.
        WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "DE\r\nXX\n");
        WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 1);
        WriteProfileInt(kSettingsSection, "Port1080Only", 1);
        WriteProfileInt(kSettingsSection, "UseFastHttpProxy", 1);
        WriteProfileInt(kSettingsSection, "FastHttpProxyPortFilterEnabled", 1);
        WriteProfileString(kSettingsSection, "FastHttpProxyPortFilter", "80, 3128");
        WriteProfileInt(kSettingsSection, "RequireHttpSslProxy", 0);
        WriteProfileString(kSettingsSection, "ProxyListingURLs", "http://a.example/x y\n\n");
        WriteProfileInt(kSettingsSection, "UseCustomProxies", 1);
        WriteProfileInt(kSettingsSection, "UseVendorProxies", 0);
        WriteProfileInt(kSettingsSection, "ProxyRandomization", 0);

        COptionsSheet sheet;
        sheet.show();
        EXPECT_EQ(Control<QRadioButton>(sheet, "manualRadio")->isChecked(), row.manual);
        EXPECT_EQ(Control<QRadioButton>(sheet, "automaticRadio")->isChecked(), !row.manual);
        EXPECT_EQ(Control<QComboBox>(sheet, "protocolCombo")->currentText().toStdString(),
                  row.protocol);
        // Not shown to the user, yet its stored 1 is expected back below.
        EXPECT_FALSE(Control<QCheckBox>(sheet, "startFromFirst")->isVisible());
        EXPECT_FALSE(Control<QPushButton>(sheet, "resetActiveUrlButton")->isVisible());
        // This box and the port are the only controls changed: 0 becomes 1 and 8080 becomes 1081,
        // which proves that the edits reach the store and not just the values read at opening.
        Control<QCheckBox>(sheet, "requireSslCheck")->setChecked(true);
        Control<QLineEdit>(sheet, "portEdit")->setText("1081");
        Control<QPushButton>(sheet, "okButton")->click();
        // If OK had been refused, nothing below would be worth comparing, so the test stops here.
        ASSERT_FALSE(sheet.isVisible()) << row.selectionType;

        // Apart from the two edits and the normalised types, each value equals what was stored
        // above, including the blank in "80, 3128" and the empty line that ends the URL list.
        const std::map<std::string, std::string> written = {
            {"ActiveSOCKSAddress", "198.51.100.7"},
            {"ActiveSOCKSPort", "1081"},
            {"StartFromFirst", "1"},
            {"ActiveSOCKSType", std::to_string(row.writtenType)},
            {"ProxySelectionType", std::to_string(row.writtenSelection)},
            {"CountryFilterAdvanced", "DE\r\nXX\n"},
            {"CountryFilterEnabled", "1"},
            {"Port1080Only", "1"},
            {"UseFastHttpProxy", "1"},
            {"FastHttpProxyPortFilterEnabled", "1"},
            {"FastHttpProxyPortFilter", "80, 3128"},
            {"RequireHttpSslProxy", "1"},
            {"ProxyListingURLs", "http://a.example/x y\n\n"},
            {"UseCustomProxies", "1"},
            {"UseVendorProxies", "0"},
            {"ProxyRandomization", "0"}};
        // The "<missing>" fallback makes a key that was deleted or never written fail, whatever
        // value is expected.
        for (const auto& [key, value] : written)
            EXPECT_EQ(GetSettingString(key.c_str(), "<missing>"), value)
                << key << " after " << row.selectionType;
    }
}

TEST_F(ProxySelectionPageTest, ResetActiveUrlForgetsThePositionsOnlyOnOk) {
    // Each pass stores both positions anew, so the OK pass does not depend on what Cancel left
    // behind.
    for (const int answer : {IDCANCEL, IDOK}) {
        WriteProfileInt(kSettingsSection, "URLListPosition", 3);
        WriteProfileInt(kSettingsSection, "ProxyEntryPosition", 12);
        COptionsSheet sheet;
        sheet.show();
        // Queued first, because the question is asked inside the handler.
        desktop.AnswerNext(answer);
        // Called directly, as the button for it is not visible on the page. The effect is
        // immediate: the sheet's own OK is not pressed before the settings are read.
        sheet.ProxySelectionPage().OnResetActiveUrl();
        EXPECT_EQ(desktop.messages().back().text, GetResourceString(IDS_RESET_LIST_POSITION));
        EXPECT_EQ(desktop.messages().back().buttons, MessageButtons::OkCancel);
        const bool kept = answer == IDCANCEL;
        // After OK the keys are gone rather than set to 0, so the fallback comes back; after
        // Cancel both keep their numbers.
        EXPECT_EQ(GetSettingString("URLListPosition", "<none>"), kept ? "3" : "<none>");
        EXPECT_EQ(GetSettingString("ProxyEntryPosition", "<none>"), kept ? "12" : "<none>");
    }
}

}  // namespace
