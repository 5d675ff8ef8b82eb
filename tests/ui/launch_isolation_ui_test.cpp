// The choice between sealed and hooked launches in the Options, and the main window's status
// line saying how the last program was launched, with a launcher that answers as vss does.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launch/socks_runner.h"
#include "shell/settings.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "ui/main_dialog.h"
#include "ui/options_sheet.h"
#include "ui/selecting_proxy_dialog.h"

namespace {

namespace fs = std::filesystem;
using test::Control;

// Given as the fallback when the setting is read, so getting it back means that there is no key.
// It differs from the real values "auto", "sealed" and "hook".
constexpr const char kMissing[] = "<none>";

class LaunchIsolationOptionsTest : public test::UiTest {
protected:
    LaunchIsolationOptionsTest() { SetProxy("192.0.2.7", 1080, 5); }

    // Returns the sheet already shown, with the page that holds the isolation choice in front. The
    // page change is checked with EXPECT because ASSERT can only be used in functions that return
    // nothing.
    std::unique_ptr<COptionsSheet> OpenAdvanced() {
        auto sheet = std::make_unique<COptionsSheet>();
        sheet->show();
        EXPECT_TRUE(sheet->SetActivePage(1));
        return sheet;
    }
};

// Each row checks the three of them, so one that is wrongly checked beside the right one is found
// as well.
const char* const kRadios[] = {"isolationAutoRadio", "isolationSealedRadio", "isolationHookRadio"};

// What the page shows for each stored value, and what OK stores: a profile without the key
// (from before the choice) shows the hook and gets no key unless the user changes the choice.
TEST_F(LaunchIsolationOptionsTest, ShowsTheEffectiveChoiceAndStoresOnlyAChange) {
    // A missing key and an unknown value are treated differently. Without a key the hook is shown
    // and OK writes nothing; "bogus" shows the automatic choice, and OK without a click replaces
    // it with "auto".
    const struct {
        const char* stored;   // kMissing: no key
        const char* shown;    // the radio checked
        const char* clicked;  // null: OK without a change
        const char* after;
    } rows[] = {
        {kMissing, "isolationHookRadio", nullptr, kMissing},
        {kMissing, "isolationHookRadio", "isolationAutoRadio", "auto"},
        {kMissing, "isolationHookRadio", "isolationSealedRadio", "sealed"},
        {"auto", "isolationAutoRadio", nullptr, "auto"},
        {"sealed", "isolationSealedRadio", "isolationHookRadio", "hook"},
        {"hook", "isolationHookRadio", "isolationAutoRadio", "auto"},
        {"bogus", "isolationAutoRadio", nullptr, "auto"},
    };
    for (const auto& row : rows) {
        const std::string label =
            std::string(row.stored) + " -> " + (row.clicked ? row.clicked : "unchanged");
        {
            // The key is removed from the file itself, to give a profile that has never had it.
            // The block matters: the QSettings object writes its change at the latest when it is
            // destroyed, which is before the sheet reads the settings.
            QSettings file(QString::fromStdString(SettingsFilePath()), QSettings::IniFormat);
            file.remove(QStringLiteral("Settings/LaunchIsolation"));
        }
        // Made a std::string so that the texts are compared and not the pointers.
        if (row.stored != std::string(kMissing))
            WriteProfileString(kSettingsSection, "LaunchIsolation", row.stored);
        // Opened only now, so that the page starts from the setting just prepared.
        auto sheet = OpenAdvanced();
        for (const char* radio : kRadios)
            EXPECT_EQ(Control<QRadioButton>(*sheet, radio)->isChecked(),
                      std::string(radio) == row.shown)
                << label << ": " << radio;
        // A click acts as the user's would: it checks this radio and unchecks the others of its
        // group.
        if (row.clicked)
            Control<QRadioButton>(*sheet, row.clicked)->click();
        Control<QPushButton>(*sheet, "okButton")->click();
        // A sheet still open would mean that OK was refused, and the setting read next would not
        // be its result.
        EXPECT_FALSE(sheet->isVisible()) << label;
        EXPECT_EQ(GetSettingString("LaunchIsolation", kMissing), row.after) << label;
    }
}

TEST_F(LaunchIsolationOptionsTest, EachChoiceIsNamedAndSaysWhatItProtectsAgainst) {
    WriteProfileString(kSettingsSection, "LaunchIsolation", "auto");
    auto sheet = OpenAdvanced();
    // `tipHas` is a part of the tooltip that states the limit of the choice, so the rest of the
    // wording can change without breaking the test.
    const struct {
        const char* radio;
        const char* accessible;
        const char* tipHas;
    } rows[] = {
        {"isolationAutoRadio", "Automatic launch isolation", "else with the hook library"},
        {"isolationSealedRadio", "Sealed launches only", "the program is not started"},
        {"isolationHookRadio", "Hooked launches only", "static programs, raw system calls"},
    };
    for (const auto& row : rows) {
        auto* radio = Control<QRadioButton>(*sheet, row.radio);
        EXPECT_TRUE(radio->isVisible()) << row.radio;
        EXPECT_EQ(radio->accessibleName().toStdString(), row.accessible);
        EXPECT_NE(radio->toolTip().toStdString().find(row.tipHas), std::string::npos)
            << row.radio << ": " << radio->toolTip().toStdString();
        // The text is measured without the shortcut mark and must be narrower than the whole
        // control, which also has to hold the round indicator.
        EXPECT_GT(radio->width(),
                  radio->fontMetrics().horizontalAdvance(radio->text().remove(QLatin1Char('&'))))
            << row.radio;
    }
    test::SaveScreenshot(*sheet, "options_launch_isolation");
}

// A launcher script in place of the runner's vss: --check-sealed answers `sealed` (0) or not
// (1, with the reason); a launch exits at once as a started program would.
void WriteLauncher(const std::string& path, bool sealed) {
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run. A launch skips the `if` and reaches the last
    // `exit 0`.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "if [ \"$1\" = --check-sealed ]; then\n"
                        << (sealed ? "  exit 0\n"
                                   : "  echo 'vss: user namespaces are restricted by AppArmor' "
                                     ">&2; exit 1\n")
                        << "fi\n"
                        << "exit 0\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Holds a main window with a stored proxy and selection type 0, so that a launch only asks for
// confirmation. No proxy needs to listen on port 9, as the launcher script makes no connection.
class LaunchStatusTest : public test::UiTest {
protected:
    LaunchStatusTest() {
        home.SetEnv("PATH", std::getenv("PATH"));  // the runner changes it
        WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
        SetProxy("127.0.0.1", 9, 5);
    }
    // Drained here, while the window and the deleter still exist; both are destroyed right after
    // this body.
    ~LaunchStatusTest() override { DrainDeleter(); }

    // Posts a marker that sets the flag when it is deleted, then sleeps in steps of 10 ms until
    // that has happened. There is no time limit, and no UI events are handled meanwhile.
    void DrainDeleter() {
        auto deleted = std::make_shared<std::atomic<bool>>(false);
        deleter.Post(std::make_unique<test::DeletionMarker>(deleted));
        while (!deleted->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Must come before the window, which is given it and has to be destroyed first.
    CDeferredDeleter deleter;
    CMainDialog window{deleter};
};

TEST_F(LaunchStatusTest, TheStatusLineSaysHowTheLastProgramWasLaunched) {
    // The "true" in the expected texts is the file name of /bin/true, not a yes or no. In the
    // second row the launcher's reason follows "unavailable:" without its leading "vss: ". In the
    // third the setting decides: the launcher could seal, but the launch is hooked and no reason
    // is given.
    const struct {
        const char* name;
        const char* setting;
        bool sealedHere;
        std::string status;
    } rows[] = {
        {"auto, sealed here", "auto", true,
         "Last launch: true: sealed, its only way out is the SOCKS5 proxy 127.0.0.1:9"},
        {"auto, not here", "auto", false,
         "Last launch: true: hooked (not sealed), through the SOCKS5 proxy 127.0.0.1:9; sealed "
         "launch unavailable: user namespaces are restricted by AppArmor"},
        {"hook", "hook", true,
         "Last launch: true: hooked (not sealed), through the SOCKS5 proxy 127.0.0.1:9"},
    };
    // Shown before the launches, so that the label is laid out and its height can be checked
    // below.
    window.show();
    EXPECT_EQ(window.LaunchStatusText(), "No program launched yet.");
    for (const auto& row : rows) {
        // Each row needs its own instance, since the row ends by terminating the runner. It must
        // exist before the script is written, because the script takes the place of the launcher
        // at the runner's path.
        ASSERT_TRUE(socksRunner.CreateInstance()) << row.name;
        WriteLauncher(socksRunner.LauncherPath(), row.sealedHere);
        WriteProfileString(kSettingsSection, "LaunchIsolation", row.setting);
        test::ModalScript script;
        script.On<CSelectingProxyDialog>("confirmation", [](CSelectingProxyDialog& dialog) {
            test::ClickLater(dialog.findChild<QPushButton*>("okButton"));
        });
        window.RunApplication("/bin/true");
        EXPECT_TRUE(script.Done()) << row.name << ": " << script.Pending();
        EXPECT_EQ(window.LaunchStatusText(), row.status) << row.name;
        EXPECT_EQ(MessageTexts(), std::vector<std::string>{}) << row.name << ": no box";
        auto* status = Control<QLabel>(window, "launchStatus");
        // The text wraps and differs in length from row to row; the label must have grown to the
        // height it needs at its present width.
        EXPECT_GE(status->height(), status->heightForWidth(status->width())) << row.name;
        if (!row.sealedHere)
            test::SaveScreenshot(window, "main_dialog_launch_status");
        // Leaves nothing of this row's runner behind for the next CreateInstance().
        EXPECT_TRUE(socksRunner.TerminateSocksRunner()) << row.name;
    }
}

}  // namespace
