// The country filter dialog over the program's country list.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTreeWidget>
#include <fstream>

#include "resources/string_table.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "ui/country_filter_dialog.h"

namespace {

// Exercises CCountryFilterDlg as a conversion between filter text and check marks, over the global
// countryList. Text given to SetFilterText() before show() decides which items start checked; OK
// turns the checked items back into text, one code per line in list order, and FilterText()
// returns it. The helpers reach the widgets by object name and read column 0 for the name and
// check mark, column 1 for the code. One test swaps countryList for a small list of its own and
// puts the old one back.
QTreeWidget* List(CCountryFilterDlg& dialog) {
    return dialog.findChild<QTreeWidget*>("countryList");
}

QPushButton* Button(CCountryFilterDlg& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(name);
}

// "code" of every checked item, in list order, as "name:code" when names are asked for.
std::vector<std::string> Checked(CCountryFilterDlg& dialog, bool withNames = false) {
    std::vector<std::string> checked;
    for (int i = 0; i < List(dialog)->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = List(dialog)->topLevelItem(i);
        if (item->checkState(0) != Qt::Checked)
            continue;
        std::string entry = item->text(1).toStdString();
        if (withNames)
            entry = item->text(0).toStdString() + ":" + entry;
        checked.push_back(entry);
    }
    return checked;
}

void Check(CCountryFilterDlg& dialog, const char* code) {
    const auto found = List(dialog)->findItems(QString::fromLatin1(code), Qt::MatchExactly, 1);
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_FALSE(found.isEmpty()) << code;
    // With a code that occurs twice, only the first item found is checked.
    found.first()->setCheckState(0, Qt::Checked);
}

using CountryFilterDialogTest = test::UiTest;

TEST_F(CountryFilterDialogTest, ListsEveryCountryInListOrder) {
    CCountryFilterDlg dialog;
    dialog.show();
    QTreeWidget* list = List(dialog);
    // The count must match before the loop below uses indexes of countryList on the widget's
    // items.
    ASSERT_EQ(list->topLevelItemCount(), countryList.GetCount());
    for (const int i : {0, countryList.GetCount() / 2, countryList.GetCount() - 1}) {
        EXPECT_EQ(list->topLevelItem(i)->text(0).toStdString(), countryList.GetName(i));
        EXPECT_EQ(list->topLevelItem(i)->text(1).toStdString(), countryList.GetCode(i));
    }
    EXPECT_EQ(list->headerItem()->text(0).toStdString(), "Country Name");
    EXPECT_EQ(list->headerItem()->text(1).toStdString(), "Code");
    // No filter text was set, so nothing starts out checked.
    EXPECT_EQ(Checked(dialog), std::vector<std::string>{});
}

TEST_F(CountryFilterDialogTest, FilterTextInAndOut) {
    // "XX\nde\nUS" shows two rules at once: the lower-case "de" does not match DE, and the last
    // line counts without a line feed, so only US remains. In "SE\nSE\n\n" the repeat and the
    // blank line both vanish, giving "SE\n".
    const struct {
        const char* name;
        const char* in;
        std::vector<const char*> alsoChecked;
        std::vector<std::string> checked;  // when shown
        std::string out;
    } rows[] = {
        {"line feeds", "US\nDE\n", {}, {"DE", "US"}, "DE\nUS\n"},
        {"CRLF", "NL\r\nDE\r\n", {}, {"DE", "NL"}, "DE\nNL\n"},
        {"twice the same code", "SE\nSE\n\n", {}, {"SE"}, "SE\n"},
        {"unknown codes dropped", "XX\nde\nUS", {}, {"US"}, "US\n"},
        {"order of the list, not of checking", "US", {"SE", "AF"}, {"US"}, "AF\nSE\nUS\n"},
    };
    for (const auto& row : rows) {
        CCountryFilterDlg dialog;
        dialog.SetFilterText(row.in);
        dialog.show();
        // Has to be read before the alsoChecked codes are added, since row.checked describes the
        // dialog as first shown.
        EXPECT_EQ(Checked(dialog), row.checked) << row.name;
        if (std::string(row.name) == "line feeds")
            test::SaveScreenshot(dialog, "options_country_filter");
        for (const char* code : row.alsoChecked)
            Check(dialog, code);
        Button(dialog, "okButton")->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << row.name;
        EXPECT_EQ(dialog.FilterText(), row.out) << row.name;
    }
    // Only the CRLF row names NL. The quote directly after the code shows that the carriage return
    // was removed before the lookup.
    EXPECT_TRUE(trace.Has("LoadCountryList: adding country to filter: 'NL'"));
    EXPECT_TRUE(trace.Has("LoadCountryList: finished loading country filter"));
}

TEST_F(CountryFilterDialogTest, SelectAllClearAllAndTheEmptyRefusal) {
    CCountryFilterDlg dialog;
    dialog.SetFilterText("DE\n");
    dialog.show();
    Button(dialog, "selectAllButton")->click();
    EXPECT_EQ(Checked(dialog).size(), static_cast<size_t>(countryList.GetCount()));
    Button(dialog, "clearAllButton")->click();
    EXPECT_EQ(Checked(dialog), std::vector<std::string>{});
    // OK with nothing checked keeps the dialog open, shows one error and moves the focus to the
    // list.
    Button(dialog, "okButton")->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{GetResourceString(IDS_NO_COUNTRY)});
    EXPECT_EQ(desktop.messages().back().icon, MessageIcon::Error);
    EXPECT_EQ(dialog.focusWidget(), List(dialog));
    test::SaveScreenshot(dialog, "options_country_filter_cleared");
    // Cancel leaves the caller's text as it was.
    Button(dialog, "cancelButton")->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.FilterText(), "DE\n");
}

TEST_F(CountryFilterDialogTest, DuplicateCodesInTheCountryList) {
    const std::string path = home.root() + "/dup-ccodes.txt";
    std::ofstream(path) << "Alpha:AA\nBeta:BB\nAlpha Again:AA\n";
    // A full copy, because the global itself is overwritten below.
    const CCountryList saved = countryList;
    // Its destructor also runs when an ASSERT returns early, so later tests get the real list
    // back. Locals are destroyed in reverse order: first the dialog, then this guard, and `saved`
    // last, while the guard still needs it.
    struct Restore {
        const CCountryList& saved;
        ~Restore() { countryList = saved; }
    } restore{saved};
    countryList = CCountryList();
    ASSERT_TRUE(countryList.LoadCountryList(nullptr, path));
    ASSERT_EQ(countryList.GetCount(), 3);

    CCountryFilterDlg dialog;
    dialog.SetFilterText("AA\n");
    dialog.show();
    // A code in the filter text checks only the first item that carries it, so "Alpha Again" stays
    // unchecked.
    EXPECT_EQ(Checked(dialog, true), std::vector<std::string>{"Alpha:AA"});
    // Addressed by index, since Check() would find "Alpha" for the same code.
    List(dialog)->topLevelItem(2)->setCheckState(0, Qt::Checked);
    Button(dialog, "okButton")->click();
    // The output has one line for each checked item, so a code checked twice is written twice.
    EXPECT_EQ(dialog.FilterText(), "AA\nAA\n");
}

}  // namespace
