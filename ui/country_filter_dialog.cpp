/*
 * Lets the user tick countries in a list and turns the ticks into a text of country codes. The
 * caller sets the filter text before the first show; Initialize then fills the list from the
 * shared countryList and ticks the codes found in that text. From there on the check boxes hold
 * the state, and accept rebuilds the text from them. The same rows serve as display and as data,
 * so the code column must hold exactly the codes the filter uses.
 */
#include "ui/country_filter_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "ui/dialog_parts.h"
#include "ui/dialog_units.h"
#include "verify/country_list.h"

namespace {

// The check box sits in the name column, while matching and the result use the text of the code
// column.
constexpr int kNameColumn = 0;
constexpr int kCodeColumn = 1;

}  // namespace

CCountryFilterDlg::CCountryFilterDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Country Filter"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(QStringLiteral("&Select countries:"), this);
    layout->addWidget(prompt);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("countryList"));
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    // Rows keep the order of countryList, which is also the order of the codes accept writes.
    list_->setSortingEnabled(false);
    list_->setHeaderLabels({QString::fromUtf8(GetResourceString(IDS_COUNTRY_NAME_COLUMN)),
                            QString::fromUtf8(GetResourceString(IDS_CODE_COLUMN))});
    list_->header()->setSectionsClickable(false);
    list_->header()->setStretchLastSection(false);
    list_->setColumnWidth(kNameColumn, 200);
    list_->setColumnWidth(kCodeColumn, 80);
    list_->setMinimumHeight(DialogUnitsY(*this, 110));
    prompt->setBuddy(list_);

    auto* listRow = new QHBoxLayout;
    listRow->addWidget(list_, 1);
    auto* listButtons = new QVBoxLayout;
    auto* selectAll = new QPushButton(QStringLiteral("Select &All"), this);
    selectAll->setObjectName(QStringLiteral("selectAllButton"));
    auto* clearAll = new QPushButton(QStringLiteral("&Clear All"), this);
    clearAll->setObjectName(QStringLiteral("clearAllButton"));
    listButtons->addWidget(selectAll);
    listButtons->addWidget(clearAll);
    listButtons->addStretch(1);
    listRow->addLayout(listButtons);
    layout->addLayout(listRow);

    layout->addWidget(NoteLabel(
        QStringLiteral("If you use country filter, program attempts to filter out fake IP "
                       "addresses (proxy servers) located in other countries, thus making other "
                       "people think that you are located in one of the countries of your "
                       "choice, but not in a random one."),
        this));
    layout->addWidget(NoteLabel(
        QStringLiteral("Country filtering is helpful when specific network resources (web "
                       "sites, IRC channels, IM servers), for example, block visitors coming "
                       "from certain countries."),
        this));

    const auto [buttons, ok, cancel] = MakeOkCancelButtons(*this);
    selectAll->setMinimumWidth(DialogUnitsX(*this, 50));
    clearAll->setMinimumWidth(DialogUnitsX(*this, 50));
    layout->addLayout(buttons);
    FixDialogSize(*this, 300);

    connect(selectAll, &QPushButton::clicked, this, &CCountryFilterDlg::OnSelectAll);
    connect(clearAll, &QPushButton::clicked, this, &CCountryFilterDlg::OnClearAll);
    connect(ok, &QPushButton::clicked, this, &CCountryFilterDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CCountryFilterDlg::reject);
}

void CCountryFilterDlg::showEvent(QShowEvent* event) {
    Initialize();
    QDialog::showEvent(event);
}

void CCountryFilterDlg::Initialize() {
    // Runs once, so showing the dialog again doesn't rebuild the rows and lose the user's ticks.
    if (initialized_)
        return;
    initialized_ = true;
    list_->clear();
    for (int i = 0; i < countryList.GetCount(); ++i) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(kNameColumn, QString::fromStdString(countryList.GetName(i)));
        item->setText(kCodeColumn, QString::fromStdString(countryList.GetCode(i)));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Qt draws a check box only for an item that has a check state, so the unticked state is
        // set explicitly.
        item->setCheckState(kNameColumn, Qt::Unchecked);
    }
    Trace(TRACE_INFO, "LoadCountryList: finished inserting country list");
    Trace(TRACE_INFO, "LoadCountryList: loading country filter");
    // Splitting at either character and skipping empty pieces copes with both line endings:
    // "US\r\nDE\n" gives US and DE, with no blank code between them.
    for (const std::string& code : SplitSkippingEmpty(filterText_, "\n\r")) {
        Trace(TRACE_DETAIL, "LoadCountryList: adding country to filter: '%s'", code.c_str());
        const QString wanted = QString::fromStdString(code);
        for (int i = 0; i < list_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = list_->topLevelItem(i);
            // The comparison is exact, case included, so "us" doesn't tick the row for "US". A
            // code without a row ends the loop with nothing ticked, and a repeated code ticks the
            // same row again, so it comes back once.
            if (item->text(kCodeColumn) == wanted) {
                item->setCheckState(kNameColumn, Qt::Checked);
                break;
            }
        }
    }
    Trace(TRACE_INFO, "LoadCountryList: finished loading country filter");
}

void CCountryFilterDlg::SetAllChecked(bool checked) {
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        list_->topLevelItem(i)->setCheckState(kNameColumn, checked ? Qt::Checked : Qt::Unchecked);
}

void CCountryFilterDlg::OnSelectAll() {
    SetAllChecked(true);
}

void CCountryFilterDlg::OnClearAll() {
    SetAllChecked(false);
}

// Walks the rows from the top, so the result follows the list and not the text handed in:
// "US\nDE\n" comes back as "DE\nUS\n" if the DE row stands above the US row.
void CCountryFilterDlg::accept() {
    std::string text;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list_->topLevelItem(i);
        if (item->checkState(kNameColumn) == Qt::Checked)
            text += item->text(kCodeColumn).toStdString() + "\n";
    }
    // Checked before filterText_ is assigned, so a refused OK keeps the earlier filter and the
    // dialog stays open with the focus on the list.
    if (text.empty()) {
        ShowMessage(this, GetResourceString(IDS_NO_COUNTRY), MessageIcon::Error);
        list_->setFocus();
        return;
    }
    filterText_ = text;
    QDialog::accept();
}
