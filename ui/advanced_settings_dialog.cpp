/*
 * Edits the proxy list sources and the URL list in a modal dialog that works on copies of the
 * caller's values. The caller sets the members first, Initialize moves them into the controls on
 * first show, and accept moves them back after its checks pass. In between, the tree widget alone
 * holds the URL list, its row order being the order of the result. Changes of selection, of the
 * list or of the custom lists box lead to UpdateItemButtons, which keeps the item buttons in step
 * with what can be done.
 */
#include "ui/advanced_settings_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <initializer_list>

#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/string_format.h"
#include "ui/dialog_parts.h"
#include "ui/dialog_units.h"
#include "ui/url_dialog.h"

CAdvancedSettingsDialog::CAdvancedSettingsDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Advanced Settings"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    vendorCheck_ = Named(
        new QCheckBox(QStringLiteral("Use &vendor-provided SOCKS proxies (recommended)"), this),
        "vendorListsCheck");
    layout->addWidget(vendorCheck_);
    customCheck_ =
        Named(new QCheckBox(QStringLiteral("Use &custom proxy lists:"), this), "customListsCheck");
    layout->addWidget(customCheck_);
    customNote_ = Named(
        NoteLabel(QStringLiteral("Custom SOCKS proxy information is retrieved from the URLs "
                                 "listed below. You can extend this list by adding additional "
                                 "URLs of your choice."),
                  this),
        "customListsNote");
    layout->addWidget(customNote_);
    listLabel_ =
        Named(new QLabel(QStringLiteral("Custom &proxy list URLs:"), this), "urlListLabel");
    layout->addWidget(listLabel_);

    auto* listRow = new QHBoxLayout;
    list_ = Named(new QTreeWidget(this), "urlList");
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    // The row order is data here: MoveSelected changes it and accept writes the URLs in that
    // order, so the widget must not sort by itself.
    list_->setSortingEnabled(false);
    // SelectedRow looks at the first selected item alone, and the item buttons act on that one
    // row.
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHeaderLabels({QStringLiteral("URL")});
    list_->header()->setSectionsClickable(false);
    list_->header()->setStretchLastSection(false);
    list_->setColumnWidth(0, 300);
    list_->setMinimumHeight(DialogUnitsY(*this, 80));
    listLabel_->setBuddy(list_);
    listRow->addWidget(list_, 1);
    auto* itemButtons = new QVBoxLayout;
    // The mnemonics D, M, E, U and W differ from V, C, P, R and 1 on the other controls created
    // here; a letter used twice would move the focus between its controls instead of pressing one.
    // The tool tips spell out Alt+U and Alt+W and have to change along with the labels.
    addButton_ = Named(new QPushButton(QStringLiteral("A&dd..."), this), "addButton");
    removeButton_ = Named(new QPushButton(QStringLiteral("Re&move"), this), "removeButton");
    editButton_ = Named(new QPushButton(QStringLiteral("&Edit..."), this), "editButton");
    upButton_ = Named(new QPushButton(QStringLiteral("Move &Up"), this), "moveUpButton");
    downButton_ = Named(new QPushButton(QStringLiteral("Move Do&wn"), this), "moveDownButton");
    upButton_->setToolTip(QStringLiteral("Move the selected URL one place up (Alt+U)"));
    downButton_->setToolTip(QStringLiteral("Move the selected URL one place down (Alt+W)"));
    for (QPushButton* button : {addButton_, removeButton_, editButton_, upButton_, downButton_}) {
        button->setMinimumWidth(DialogUnitsX(*this, 50));
        itemButtons->addWidget(button);
    }
    itemButtons->addStretch(1);
    listRow->addLayout(itemButtons);
    layout->addLayout(listRow);

    randomizationCheck_ =
        Named(new QCheckBox(QStringLiteral("Enable proxy &randomization (recommended)"), this),
              "randomizationCheck");
    layout->addWidget(randomizationCheck_);
    randomizationNote_ = Named(
        NoteLabel(QStringLiteral("Proxy randomization shuffles proxy servers in order to "
                                 "increase your chances to get valid proxy in huge proxy lists "
                                 "shared among multiple internet users. URL list order (Up/Down "
                                 "buttons) is ignored when randomization is enabled."),
                  this),
        "randomizationNote");
    layout->addWidget(randomizationNote_);
    port1080Check_ = Named(
        new QCheckBox(QStringLiteral("Use port &1080 SOCKS proxies only (firewall compatibility)"),
                      this),
        "port1080Check");
    port1080Check_->setToolTip(
        QStringLiteral("Take only proxies on port 1080, for a firewall that lets no other port "
                       "out (Alt+1)"));
    layout->addWidget(port1080Check_);

    const auto [buttons, ok, cancel] = MakeOkCancelButtons(*this);
    layout->addLayout(buttons);
    FixDialogSize(*this, 293);

    // Qt emits clicked for the user's clicks but not for setChecked, which is why Initialize calls
    // OnCustomListsClicked itself.
    connect(customCheck_, &QCheckBox::clicked, this,
            &CAdvancedSettingsDialog::OnCustomListsClicked);
    connect(list_, &QTreeWidget::itemSelectionChanged, this,
            &CAdvancedSettingsDialog::UpdateItemButtons);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (SelectedRow() >= 0)
            OnEdit();
    });
    connect(addButton_, &QPushButton::clicked, this, &CAdvancedSettingsDialog::OnAdd);
    connect(removeButton_, &QPushButton::clicked, this, &CAdvancedSettingsDialog::OnRemove);
    connect(editButton_, &QPushButton::clicked, this, &CAdvancedSettingsDialog::OnEdit);
    connect(upButton_, &QPushButton::clicked, this, &CAdvancedSettingsDialog::OnMoveUp);
    connect(downButton_, &QPushButton::clicked, this, &CAdvancedSettingsDialog::OnMoveDown);
    connect(ok, &QPushButton::clicked, this, &CAdvancedSettingsDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &CAdvancedSettingsDialog::reject);
}

// The values have to be set before the first show; setters called after that change the members
// but not the controls.
void CAdvancedSettingsDialog::showEvent(QShowEvent* event) {
    Initialize();
    QDialog::showEvent(event);
}

void CAdvancedSettingsDialog::Initialize() {
    // Show events can come more than once, for example when a minimized window is restored. A
    // second fill would throw away what the user has changed since.
    if (initialized_)
        return;
    initialized_ = true;
    vendorCheck_->setChecked(useVendorLists_ != 0);
    customCheck_->setChecked(useCustomLists_ != 0);
    randomizationCheck_->setChecked(randomization_ != 0);
    port1080Check_->setChecked(port1080Only_ != 0);
    list_->clear();
    for (const std::string& url : SplitSettingLines(urlListText_))
        new QTreeWidgetItem(list_, {QString::fromStdString(url)});
    OnCustomListsClicked();
}

// Turns the list controls and randomization on or off together; the vendor and port 1080 boxes are
// independent of the custom lists. The order matters: the loop first enables every item button,
// then UpdateItemButtons switches off those the selection doesn't allow. With nothing selected,
// Add stays on and the other four go off.
void CAdvancedSettingsDialog::OnCustomListsClicked() {
    const bool custom = customCheck_->isChecked();
    for (QWidget* control : std::initializer_list<QWidget*>{
             customNote_, listLabel_, list_, addButton_, removeButton_, editButton_, upButton_,
             downButton_, randomizationCheck_, randomizationNote_})
        control->setEnabled(custom);
    if (custom)
        UpdateItemButtons();
}

// Goes by the selection, not by the current item, since clearSelection can leave a current item
// behind. Returns -1 when nothing is selected.
int CAdvancedSettingsDialog::SelectedRow() const {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    return selected.isEmpty() ? -1 : list_->indexOfTopLevelItem(selected.first());
}

// A row outside the list gives a null item, which leaves the selection empty. Making the item
// current as well lets the arrow keys continue from this row.
void CAdvancedSettingsDialog::SelectRow(int row) {
    list_->clearSelection();
    if (QTreeWidgetItem* item = list_->topLevelItem(row)) {
        item->setSelected(true);
        list_->setCurrentItem(item);
    }
}

void CAdvancedSettingsDialog::UpdateItemButtons() {
    // Everything stays off while the custom lists are.
    if (!customCheck_->isChecked())
        return;
    const int row = SelectedRow();
    removeButton_->setEnabled(row >= 0);
    editButton_->setEnabled(row >= 0);
    // With three rows, row 0 can move down only, row 1 both ways and row 2 up only; a single row
    // can't move at all.
    upButton_->setEnabled(row > 0);
    downButton_->setEnabled(row >= 0 && row < list_->topLevelItemCount() - 1);
}

void CAdvancedSettingsDialog::OnAdd() {
    CUrlDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    new QTreeWidgetItem(list_, {QString::fromStdString(dialog.Text())});
    // Appending leaves the selection alone, so no signal arrives to refresh the buttons. If the
    // last row was selected, it now has a row below it and Move Down must come on.
    UpdateItemButtons();
}

// Changes the text in place, so row, selection and button states stay as they are; Cancel in the
// URL dialog leaves the item untouched.
void CAdvancedSettingsDialog::OnEdit() {
    const int row = SelectedRow();
    if (row < 0)
        return;
    QTreeWidgetItem* item = list_->topLevelItem(row);
    CUrlDialog dialog(this);
    dialog.SetText(item->text(0).toStdString());
    if (dialog.exec() == QDialog::Accepted)
        item->setText(0, QString::fromStdString(dialog.Text()));
}

void CAdvancedSettingsDialog::OnRemove() {
    const int row = SelectedRow();
    if (row < 0)
        return;
    // Read before the list changes, because the updates below disable this button and take its
    // focus away.
    const bool hadFocus = removeButton_->hasFocus();
    // takeTopLevelItem hands the item over to the caller, which has to delete it.
    delete list_->takeTopLevelItem(row);
    // Removing a row can leave a neighbour selected; clearing that keeps a second press from
    // removing another URL unasked.
    list_->clearSelection();
    UpdateItemButtons();
    KeepFocus(removeButton_, hadFocus);
}

// Swaps the texts of two rows and moves the selection, leaving the items where they are. With rows
// A, B, C and B selected, an offset of -1 gives B, A, C with row 0 selected.
void CAdvancedSettingsDialog::MoveSelected(QPushButton* pressed, int offset) {
    const int row = SelectedRow();
    const int other = row + offset;
    // The test on row is needed besides the range check: with no selection, -1 plus an offset of 1
    // gives 0, which would pass as a valid neighbour.
    if (row < 0 || other < 0 || other >= list_->topLevelItemCount())
        return;
    // SelectRow clears the selection before setting it again, and the signal for that briefly
    // disables the button. It can lose the focus even when it ends up enabled, so the state is
    // noted first.
    const bool hadFocus = pressed->hasFocus();
    QTreeWidgetItem* selected = list_->topLevelItem(row);
    QTreeWidgetItem* neighbour = list_->topLevelItem(other);
    const QString text = selected->text(0);
    selected->setText(0, neighbour->text(0));
    neighbour->setText(0, text);
    SelectRow(other);
    KeepFocus(pressed, hadFocus);
}

void CAdvancedSettingsDialog::KeepFocus(QPushButton* pressed, bool hadFocus) {
    if (!hadFocus)
        return;
    // A button that the list's new state disabled has lost the focus to the next control in
    // the tab order, the randomization box, where a second Space would switch it: the list
    // takes the focus instead.
    if (pressed->isEnabled())
        pressed->setFocus(Qt::OtherFocusReason);
    else
        list_->setFocus(Qt::OtherFocusReason);
}

void CAdvancedSettingsDialog::OnMoveUp() {
    MoveSelected(upButton_, -1);
}

void CAdvancedSettingsDialog::OnMoveDown() {
    MoveSelected(downButton_, 1);
}

// Both checks come before the first assignment to a member, so a refused OK, or a Cancel after it,
// leaves the caller's values unchanged.
void CAdvancedSettingsDialog::accept() {
    const int vendor = vendorCheck_->isChecked() ? 1 : 0;
    const int custom = customCheck_->isChecked() ? 1 : 0;
    if (custom == 0 && vendor == 0) {
        ShowMessage(this, GetResourceString(IDS_NO_LIST_SOURCE), MessageIcon::Error);
        vendorCheck_->setFocus();
        return;
    }
    // Refused with the vendor's lists alone too.
    if (list_->topLevelItemCount() == 0) {
        ShowMessage(this, GetResourceString(IDS_NO_URL), MessageIcon::Error);
        addButton_->setFocus();
        return;
    }
    std::string text;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        text += list_->topLevelItem(i)->text(0).toStdString() + "\n";
    useVendorLists_ = vendor;
    useCustomLists_ = custom;
    // Read even while the box is disabled, so switching the custom lists off keeps the last
    // randomization choice.
    randomization_ = randomizationCheck_->isChecked() ? 1 : 0;
    port1080Only_ = port1080Check_->isChecked() ? 1 : 0;
    urlListText_ = text;
    QDialog::accept();
}
