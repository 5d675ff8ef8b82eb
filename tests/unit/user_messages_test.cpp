/*
 * Checks the error messages, the opening of web pages with its clipboard fallback, the string
 * table and the start-up system check. The functions under test are not handed the
 * RecordingDesktop, so it must be constructed before they are called; afterwards it gives back the
 * messages, opened URLs and clipboard texts. Tests that change the environment or write a log keep
 * a TempHome alive throughout.
 */
#include "shell/user_messages.h"

#include <gtest/gtest.h>

#include "resources/string_table.h"
#include "shell/string_format.h"
#include "shell/system_info.h"
#include "shell/tracer.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"

namespace {

TEST(UserMessagesTest, InternalErrorNamesCodeDetailAndContactPage) {
    test::RecordingDesktop desktop;
    ShowInternalError(nullptr, 13, 98);
    // Asserted and not just expected, because the next lines index the first message.
    ASSERT_EQ(desktop.messages().size(), 1u);
    EXPECT_EQ(desktop.messages()[0].text,
              "Internal error 13 : 98. Please contact technical support and supply this error "
              "numbers (http://www.veilstrand.example/contact.html).");
    EXPECT_EQ(desktop.messages()[0].icon, MessageIcon::Error);
}

TEST(UserMessagesTest, VendorSiteCanBeMovedForTests) {
    test::TempHome home;
    // The value ends in a slash and the page name is appended to it with no second one.
    home.SetEnv("VEILSTRAND_VENDOR_SITE", "http://127.0.0.1:8080/");
    EXPECT_EQ(ContactPageURL(), "http://127.0.0.1:8080/contact.html");
}

TEST(UserMessagesTest, OpenURLThatOpensShowsNothing) {
    test::RecordingDesktop desktop;
    OpenURL(nullptr, "http://www.veilstrand.example/docs.html");
    EXPECT_EQ(desktop.openedUrls(),
              std::vector<std::string>{"http://www.veilstrand.example/docs.html"});
    EXPECT_TRUE(desktop.messages().empty());
    EXPECT_TRUE(desktop.clipboard().empty());
}

TEST(UserMessagesTest, OpenURLThatFailsPutsItOnTheClipboardAndSaysSo) {
    test::RecordingDesktop desktop;
    // The failure has to be arranged before OpenURL runs. The URL then reaches the clipboard, and
    // the message may truthfully say that it is there.
    desktop.FailOpenUrl();
    OpenURL(nullptr, "http://www.veilstrand.example/docs.html");
    EXPECT_EQ(desktop.clipboard(),
              std::vector<std::string>{"http://www.veilstrand.example/docs.html"});
    ASSERT_EQ(desktop.messages().size(), 1u);
    EXPECT_EQ(desktop.messages()[0].text,
              "An error occured while opening the http://www.veilstrand.example/docs.html.\n"
              "Please start your web browser and open it manually.\n\n"
              "URL text is already in clipboard for your convenience.");
    EXPECT_EQ(desktop.messages()[0].icon, MessageIcon::Error);
}

TEST(UserMessagesTest, StringTableFormatsItsEntries) {
    EXPECT_STREQ(GetResourceString(IDS_ALREADY_RUNNING), "Application is already running.");
    EXPECT_EQ(FormatResourceString(IDS_PROGRESS_COUNT, 3, 10), "3 of 10");
    EXPECT_EQ(FormatResourceString(IDS_PRODUCT_SLOGAN, "Veilstrand Anonymizer"),
              "Veilstrand Anonymizer: hide your real IP and enjoy complete anonymity and privacy.");
    // An unknown identifier yields an empty string and not a null pointer, which EXPECT_STREQ
    // would tell apart.
    EXPECT_STREQ(GetResourceString(1), "");
}

TEST(SystemInfoTest, LinuxIsSupportedAndItsVersionIsLogged) {
    test::TempHome home;
    test::RecordingDesktop desktop;
    EXPECT_EQ(CheckOperatingSystem(), 1);
    EXPECT_TRUE(desktop.messages().empty());

    const std::string log = home.root() + "/trace.log";
    tracer.OpenTrace(TRACE_TO_FILE, TRACE_INFO, log.c_str());
    LogSystemInfo();
    // The log is closed before it is read, so that its records are complete in the file.
    tracer.OpenTrace(0, 0, nullptr);
    const std::string contents = test::ReadFile(log);
    EXPECT_NE(contents.find("  |  Veilstrand Anonymizer: version 4.6.51.2\r\n"), std::string::npos);
    // Only the start is compared, since the rest of the record depends on the machine.
    EXPECT_NE(contents.find("  |  Linux "), std::string::npos);
}

}  // namespace
