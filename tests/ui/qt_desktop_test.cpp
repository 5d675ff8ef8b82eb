// The desktop's opener as the window program asks it: its exit status decides whether the page
// was opened, so a failure reaches the user instead of passing for success.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>

#include "tests/support/temp_home.h"
#include "tests/ui/modal_script.h"
#include "ui/qt_desktop.h"
#include "ui/wait_cursor.h"

namespace {

struct OpenerCase {
    const char* name;
    const char* script;  // the opener's body; null: there is none on PATH
    bool opened;
};

class OpenerTest : public ::testing::TestWithParam<OpenerCase> {};

TEST_P(OpenerTest, ItsExitStatusDecides) {
    const OpenerCase& row = GetParam();
    test::TempHome home;
    const std::string bin = home.root() + "/bin";
    ::mkdir(bin.c_str(), 0700);
    const std::string asked = home.root() + "/asked";
    if (row.script) {
        test::WriteFile(bin + "/xdg-open",
                        "#!/bin/sh\nprintf '%s|' \"$@\" >'" + asked + "'\n" + row.script + "\n");
        ::chmod((bin + "/xdg-open").c_str(), 0700);
    }
    home.SetEnv("PATH", (bin + ":/usr/bin:/bin").c_str());

    const std::string url = "http://127.0.0.1:9/docs.html?a=1&b=';x'";
    EXPECT_EQ(CQtDesktop().OpenUrl(url), row.opened);
    if (row.script) {
        EXPECT_EQ(test::ReadFile(asked), url + "|") << "the address, as one argument";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Openers, OpenerTest,
    ::testing::Values(OpenerCase{"Succeeds", "exit 0", true},
                      OpenerCase{"FindsNoBrowser", "exit 3", false},
                      OpenerCase{"IsKilled", "kill -9 $$", false},
                      // A browser started in the opener's place keeps it busy: the page is open.
                      OpenerCase{"StaysBusy", "exec sleep 10", true},
                      OpenerCase{"IsMissing", nullptr, false}),
    [](const ::testing::TestParamInfo<OpenerCase>& row) { return std::string(row.param.name); });

TEST(OpenUrlTest, ANonAddressIsNotHandedToTheOpener) {
    EXPECT_FALSE(CQtDesktop().OpenUrl("http://exa mple.org/"));
}

// The cursor the user sees now: the override's shape, or none.
std::optional<Qt::CursorShape> OverrideShape() {
    const QCursor* cursor = QApplication::overrideCursor();
    return cursor ? std::optional(cursor->shape()) : std::nullopt;
}

// A launch settling: the window keeps handling its events under the wait cursor.
TEST(QtDesktopBusyTest, WaitShowsTheWaitCursorWhileEventsGoOn) {
    std::optional<Qt::CursorShape> during;
    bool fired = false;
    QTimer::singleShot(50, [&] {
        fired = true;
        during = OverrideShape();
    });
    CQtDesktop().WaitBusy(std::chrono::steady_clock::now() + std::chrono::milliseconds(400));
    EXPECT_TRUE(fired);
    EXPECT_EQ(during, Qt::WaitCursor);
    EXPECT_EQ(OverrideShape(), std::nullopt);
}

// A box asks the user: it shows the ordinary cursor, and the work's wait cursor comes back.
TEST(QtDesktopBusyTest, AMessageBoxLiftsTheWaitCursor) {
    CWaitCursor busy;
    std::optional<Qt::CursorShape> during = Qt::WaitCursor;
    test::ModalScript script;
    script.On<QMessageBox>("box", [&](QMessageBox& box) {
        during = OverrideShape();
        test::ClickLater(box.button(QMessageBox::Ok));
    });
    CQtDesktop().MessageBox(nullptr, "text", MessageIcon::Information, MessageButtons::Ok);
    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_EQ(during, std::nullopt);
    EXPECT_EQ(OverrideShape(), Qt::WaitCursor);
}

}  // namespace
