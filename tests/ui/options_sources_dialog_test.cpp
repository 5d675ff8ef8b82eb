// The proxy list sources dialog and the URL dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <map>

#include "resources/string_table.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "ui/advanced_settings_dialog.h"
#include "ui/url_dialog.h"

namespace {

using Sources = CAdvancedSettingsDialog;
using test::ModalScript;

// Most controls these tests press are buttons.
template <typename T = QPushButton>
T* Control(QWidget& parent, const char* name) {
    return test::Control<T>(parent, name);
}

QTreeWidget* List(Sources& dialog) {
    return Control<QTreeWidget>(dialog, "urlList");
}

// Reads the rows from top to bottom, so the result shows order as well as content. A row without
// text appears as an empty string.
std::vector<std::string> Items(Sources& dialog) {
    std::vector<std::string> items;
    for (int i = 0; i < List(dialog)->topLevelItemCount(); ++i)
        items.push_back(List(dialog)->topLevelItem(i)->text(0).toStdString());
    return items;
}

// Clears the old selection first, so that at most one row is selected afterwards. A negative row
// leaves nothing selected.
void Select(Sources& dialog, int row) {
    List(dialog)->clearSelection();
    if (row >= 0)
        List(dialog)->topLevelItem(row)->setSelected(true);
}

class SourcesDialogTest : public test::UiTest {
protected:
    // A shown dialog with both sources and these URLs.
    void Open(Sources& dialog, const std::string& urls, int custom = 1, int vendor = 1) {
        // The values go in before the dialog is shown, as a caller would do it. Randomization
        // starts on and the port filter off, so a stray key press that toggles either box can be
        // noticed.
        dialog.SetUseCustomLists(custom);
        dialog.SetUseVendorLists(vendor);
        dialog.SetRandomization(1);
        dialog.SetPort1080Only(0);
        dialog.SetUrlListText(urls);
        dialog.show();
    }
};

// The text is split into rows when it is set and joined again on OK. Empty lines on the way in are
// dropped, and a final line feed is added if it was missing.
TEST_F(SourcesDialogTest, UrlTextComesBackWithOneLineFeedAfterEachUrl) {
    std::string many;
    std::string manyOut;
    // Builds 2000 addresses of varying length, with 0 to 49 trailing letters, and puts an empty
    // line after every third. For i = 3 the input ends in "xxx" and two line feeds, the expected
    // output in "xxx" and one.
    for (int i = 0; i < 2000; ++i) {
        const std::string url = "http://list" + std::to_string(i) +
                                ".example/p?a=1&b=" + std::string(static_cast<size_t>(i % 50), 'x');
        many += url + (i % 3 == 0 ? "\n\n" : "\n");
        manyOut += url + "\n";
    }
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"empty lines, no final line feed", "\nhttp://a.example/1\n\n\nhttp://b.example/2",
         "http://a.example/1\nhttp://b.example/2\n"},
        {"spaces and non-ASCII", "http://c.example/with space/\xc3\xa4\xe2\x82\xac\n",
         "http://c.example/with space/\xc3\xa4\xe2\x82\xac\n"},
        {"a long list", many, manyOut},
    };
    // Each row gets its own dialog, so no list or result carries over from the row before.
    for (const auto& row : rows) {
        Sources dialog;
        Open(dialog, row.in);
        Control(dialog, "okButton")->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << row.name;
        EXPECT_EQ(dialog.UrlListText(), row.out) << row.name;
        EXPECT_EQ(dialog.UseCustomLists(), 1);
        EXPECT_EQ(dialog.UseVendorLists(), 1);
        EXPECT_EQ(dialog.Randomization(), 1);
        EXPECT_EQ(dialog.Port1080Only(), 0);
    }
}

// Compares the enabled state of fourteen controls at once, so a control that changes by mistake
// fails the row just like one that fails to change.
TEST_F(SourcesDialogTest, ButtonsFollowTheCustomBoxAndTheSelection) {
    const char* const kNames[] = {
        "urlList",         "addButton",      "removeButton",       "editButton",
        "moveUpButton",    "moveDownButton", "randomizationCheck", "randomizationNote",
        "customListsNote", "urlListLabel",   "vendorListsCheck",   "port1080Check",
        "okButton",        "cancelButton"};
    // The letters follow the order of kNames. With row 0 selected only the fifth is 0, since the
    // first row cannot move up; with row 2 only the sixth, since the last cannot move down.
    // Without a selection, remove, edit and both moves are off. Without the custom box the first
    // ten are off whatever is selected, and the last four stay on.
    const struct {
        bool custom;
        int selected;
        std::string enabled;  // one letter per control of kNames
    } rows[] = {
        {true, -1, "11000011111111"}, {true, 0, "11110111111111"},   {true, 1, "11111111111111"},
        {true, 2, "11111011111111"},  {false, -1, "00000000001111"}, {false, 1, "00000000001111"},
    };
    for (const auto& row : rows) {
        Sources dialog;
        Open(dialog, "http://a.example/\nhttp://b.example/\nhttp://c.example/\n", row.custom);
        Select(dialog, row.selected);
        std::string enabled;
        for (const char* name : kNames)
            enabled += Control<QWidget>(dialog, name)->isEnabled() ? '1' : '0';
        EXPECT_EQ(enabled, row.enabled) << "custom " << row.custom << " row " << row.selected;
        if (row.custom && row.selected == 1)
            test::SaveScreenshot(dialog, "options_sources_custom");
        if (!row.custom && row.selected == -1)
            test::SaveScreenshot(dialog, "options_sources_vendor_only");
    }

    // Clearing and setting the box again restores the selection's buttons.
    Sources dialog;
    // Row 1 is the last of two here, so it can move up but not down. That differs from having no
    // selection, where both buttons are off, and so shows that the selection outlives the box
    // being cleared.
    Open(dialog, "http://a.example/\nhttp://b.example/\n");
    Select(dialog, 1);
    Control<QCheckBox>(dialog, "customListsCheck")->click();
    EXPECT_FALSE(Control(dialog, "moveUpButton")->isEnabled());
    Control<QCheckBox>(dialog, "customListsCheck")->click();
    EXPECT_TRUE(Control(dialog, "moveUpButton")->isEnabled());
    EXPECT_FALSE(Control(dialog, "moveDownButton")->isEnabled());
}

// Runs one list through every operation in turn. Later expectations build on the rows that earlier
// steps left behind, so a step cannot be moved or dropped alone.
TEST_F(SourcesDialogTest, ItemsAreAddedEditedRemovedAndMoved) {
    Sources dialog;
    Open(dialog, "http://a.example/\nhttp://b.example/\nhttp://c.example/\n");

    ModalScript script;
    // Four URL dialogs are answered in this order, one for each of the four actions below: two
    // clicks on add, one on edit and one double click. A dialog too few leaves a step pending.
    script
        .On<CUrlDialog>("add",
                        [](CUrlDialog& shown) {
                            auto* edit = Control<QLineEdit>(shown, "urlEdit");
                            EXPECT_EQ(edit->text().toStdString(), "");
                            test::SaveScreenshot(shown, "options_url_dialog");
                            edit->setText("http://d.example/ new");
                            test::ClickLater(Control(shown, "okButton"));
                        })
        .On<CUrlDialog>("add empty",
                        [](CUrlDialog& shown) { test::ClickLater(Control(shown, "okButton")); })
        .On<CUrlDialog>("edit",
                        [](CUrlDialog& shown) {
                            auto* edit = Control<QLineEdit>(shown, "urlEdit");
                            EXPECT_EQ(edit->text().toStdString(), "http://b.example/");
                            edit->setText("http://b2.example/");
                            test::ClickLater(Control(shown, "okButton"));
                        })
        .On<CUrlDialog>("edit cancelled", [](CUrlDialog& shown) {
            Control<QLineEdit>(shown, "urlEdit")->setText("discarded");
            test::ClickLater(Control(shown, "cancelButton"));
        });
    // The first click appends the typed address. The second confirms an empty field, which is
    // accepted and becomes an empty fifth row.
    Control(dialog, "addButton")->click();
    Control(dialog, "addButton")->click();
    Select(dialog, 1);
    Control(dialog, "editButton")->click();
    // A double click edits the selected item too.
    emit List(dialog)->itemDoubleClicked(List(dialog)->topLevelItem(1), 0);
    EXPECT_TRUE(script.Done()) << script.Pending();
    // The text "discarded" is missing because the dialog opened by the double click was cancelled;
    // row 1 keeps the address from the edit before it.
    EXPECT_EQ(Items(dialog),
              (std::vector<std::string>{"http://a.example/", "http://b2.example/",
                                        "http://c.example/", "http://d.example/ new", ""}));

    // Each step starts from the list the previous one left. A moved item stays selected in its new
    // place: moving up from row 2 leaves row 1 selected. A move at either end changes nothing, and
    // removing leaves no selection, written as -1.
    const struct {
        const char* button;
        int selectedBefore;
        int selectedAfter;
        std::vector<std::string> items;
    } steps[] = {
        {"moveUpButton", 2, 1, {"a", "c", "b2", "d", ""}},
        {"moveUpButton", 1, 0, {"c", "a", "b2", "d", ""}},
        {"moveUpButton", 0, 0, {"c", "a", "b2", "d", ""}},
        {"moveDownButton", 4, 4, {"c", "a", "b2", "d", ""}},
        {"moveDownButton", 3, 4, {"c", "a", "b2", "", "d"}},
        {"removeButton", 1, -1, {"c", "b2", "", "d"}},
    };
    const auto shortName = [](const std::string& url) {
        if (url.empty())
            return url;
        return url.substr(7, url.find('.') - 7);
    };
    for (const auto& step : steps) {
        Select(dialog, step.selectedBefore);
        // Disabled buttons do nothing when clicked.
        Control(dialog, step.button)->click();
        std::vector<std::string> names;
        for (const std::string& url : Items(dialog))
            names.push_back(shortName(url));
        EXPECT_EQ(names, step.items) << step.button << " on " << step.selectedBefore;
        const auto selected = List(dialog)->selectedItems();
        EXPECT_EQ(selected.isEmpty() ? -1 : List(dialog)->indexOfTopLevelItem(selected.first()),
                  step.selectedAfter)
            << step.button << " on " << step.selectedBefore;
    }

    Control(dialog, "okButton")->click();
    // The empty row is kept as an empty line in the text. Setting this text in a dialog again
    // would drop it, as the test of the URL text shows.
    EXPECT_EQ(dialog.UrlListText(),
              "http://c.example/\nhttp://b2.example/\n\nhttp://d.example/ new\n");
}

// Space pressed twice on a list button: the second press stays within the list, also when the
// first disabled the button, and never reaches the check boxes below it.
TEST_F(SourcesDialogTest, FocusStaysWithTheListAfterItsButtons) {
    // The list is the state after both presses. Moving row 0 down twice gives b, a, c and then b,
    // c, a, with the focus still on the button. Moving row 1 up once reaches the top and disables
    // the button, so the focus passes to the list and the second press moves nothing. Removing
    // also ends in the list, since nothing is selected any more.
    const struct {
        const char* button;
        int selected;
        std::vector<std::string> items;
        const char* focusAfterFirst;
    } rows[] = {
        {"moveDownButton", 0, {"b", "c", "a"}, "moveDownButton"},
        {"moveUpButton", 2, {"c", "a", "b"}, "moveUpButton"},
        {"moveUpButton", 1, {"b", "a", "c"}, "urlList"},
        {"moveDownButton", 1, {"a", "c", "b"}, "urlList"},
        {"removeButton", 1, {"a", "c"}, "urlList"},
    };
    for (const auto& row : rows) {
        Sources dialog;
        Open(dialog, "http://a.example/\nhttp://b.example/\nhttp://c.example/\n");
        dialog.activateWindow();
        // Focus is only reported for an active window, so the test cannot go on without it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        Select(dialog, row.selected);
        QPushButton* button = Control(dialog, row.button);
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        EXPECT_EQ(QApplication::focusWidget(), Control<QWidget>(dialog, row.focusAfterFirst))
            << row.button << " on " << row.selected;
        // Sent to the widget that has the focus now, not to the button, because that is where a
        // user's second press would land.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        std::vector<std::string> names;
        for (const std::string& url : Items(dialog))
            names.push_back(url.substr(7, 1));
        EXPECT_EQ(names, row.items) << row.button << " on " << row.selected;
        // Open() sets this box and clears the next one, so a press that reached either of them
        // would have turned it over.
        EXPECT_TRUE(Control<QCheckBox>(dialog, "randomizationCheck")->isChecked()) << row.button;
        EXPECT_FALSE(Control<QCheckBox>(dialog, "port1080Check")->isChecked()) << row.button;
    }
}

// Each Alt+letter names one control: a letter two controls share only moves the focus between
// them, so the key would never press the button.
TEST_F(SourcesDialogTest, EachAltKeyNamesOneControl) {
    Sources dialog;
    Open(dialog, "http://a.example/\nhttp://b.example/\nhttp://c.example/\n");
    std::map<QString, QString> owners;
    // The search covers widgets at every depth, so a control inside a group or a nested container
    // counts as well.
    for (QWidget* widget : dialog.findChildren<QWidget*>()) {
        QString text;
        // A label's letter works only through its buddy, the control that gets the focus, so
        // labels without one are passed over. For other widgets the text stays empty, which gives
        // an empty key and skips them below.
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* label = qobject_cast<QLabel*>(widget); label && label->buddy())
            text = label->text();
        const QKeySequence key = QKeySequence::mnemonic(text);
        if (key.isEmpty())
            continue;
        // emplace() does not replace an entry that exists. When a letter is taken, the iterator
        // points at the first owner, so the failure message can name both controls.
        const auto [at, fresh] = owners.emplace(key.toString(), widget->objectName());
        EXPECT_TRUE(fresh) << key.toString().toStdString() << " names " << at->second.toStdString()
                           << " and " << widget->objectName().toStdString();
    }

    // The letters the list's buttons are known by.
    EXPECT_EQ(owners[QKeySequence(Qt::ALT | Qt::Key_D).toString()], "addButton");
    // A letter that no control uses gives an empty name here, so a lost shortcut fails the
    // comparison.
    EXPECT_EQ(owners[QKeySequence(Qt::ALT | Qt::Key_U).toString()], "moveUpButton");
    EXPECT_EQ(owners[QKeySequence(Qt::ALT | Qt::Key_W).toString()], "moveDownButton");
}

// OK refuses in two cases, and the dialog stays open with one error and, where the table names a
// control, the focus on the one that can put it right.
TEST_F(SourcesDialogTest, RefusesWithoutSourceOrWithoutUrl) {
    // The missing source is reported before the missing URL, as the second row shows, where both
    // are missing. A text of line feeds alone counts as no URL. The last row names no focus
    // because the add button is disabled while the custom box is clear, so the focus is left
    // unchecked there.
    const struct {
        const char* name;
        int custom;
        int vendor;
        const char* urls;
        int message;
        const char* focus;
    } rows[] = {
        {"no source", 0, 0, "http://a.example/\n", IDS_NO_LIST_SOURCE, "vendorListsCheck"},
        {"no source, no URL", 0, 0, "", IDS_NO_LIST_SOURCE, "vendorListsCheck"},
        {"custom without URL", 1, 0, "\n\n", IDS_NO_URL, "addButton"},
        {"vendor only without URL", 0, 1, "", IDS_NO_URL, nullptr},
    };
    for (const auto& row : rows) {
        Sources dialog;
        Open(dialog, row.urls, row.custom, row.vendor);
        Control(dialog, "okButton")->click();
        EXPECT_TRUE(dialog.isVisible()) << row.name;
        // Stops the test here if nothing was reported, since back() on an empty list is undefined.
        ASSERT_FALSE(desktop.messages().empty());
        EXPECT_EQ(desktop.messages().back().text, GetResourceString(row.message)) << row.name;
        EXPECT_EQ(desktop.messages().back().icon, MessageIcon::Error);
        if (row.focus) {
            EXPECT_EQ(dialog.focusWidget(), Control<QWidget>(dialog, row.focus)) << row.name;
        }
        // Cancel hands back what came in.
        Control(dialog, "cancelButton")->click();
        // The text is compared with the input itself: "\n\n" comes back as two line feeds, while
        // OK would have handed back a cleaned list.
        EXPECT_EQ(dialog.UrlListText(), row.urls) << row.name;
        EXPECT_EQ(dialog.UseCustomLists(), row.custom);
        EXPECT_EQ(dialog.UseVendorLists(), row.vendor);
    }
}

}  // namespace
