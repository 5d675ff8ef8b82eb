/*
 * Runs a modal dialog whose tab bar and page stack share one index, with active_ naming the page
 * in use. Tab clicks, shortcuts and SetActivePage all end in OnTabChanged, which puts the tab bar
 * back, asks the current page through OnKillActive and only then lets ShowPage switch. Pages load
 * their values through Activate when first shown. On OK, accept validates the page in use, then
 * has each page that was shown write its settings.
 */
#include "ui/options_sheet.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/number_text.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "ui/advanced_page.h"
#include "ui/app_icons.h"
#include "ui/dialog_parts.h"
#include "ui/dialog_units.h"
#include "ui/proxy_selection_page.h"

COptionsPage::COptionsPage(const QString& title, QWidget* parent) : QWidget(parent) {
    setWindowTitle(title);
}

void COptionsPage::Activate() {
    // Later visits return here, so edits made before switching tabs are not overwritten by a fresh
    // read of the settings.
    if (shown_)
        return;
    shown_ = true;
    OnInitDialog();
}

bool COptionsPage::ReadIntField(QLineEdit* edit, int& value, bool checkRange, int min, int max) {
    // Parsed into a local, so the caller's value changes only once both tests pass: with min 1 and
    // max 65535, a parsed 70000 sets the range message and `value` stays.
    int number = 0;
    std::string message;
    if (!ParseDialogInt(edit->text().toStdString(), number))
        message = "Please enter an integer.";
    else if (checkRange && (number < min || number > max))
        message = StringPrintf("Please enter an integer between %d and %d.", min, max);
    if (message.empty()) {
        value = number;
        return true;
    }
    ShowMessage(this, message, MessageIcon::Warning);
    edit->setFocus();
    edit->selectAll();
    return false;
}

COptionsSheet::COptionsSheet(QWidget* parent) : QDialog(parent) {
    // OK tells the failed writes of this sheet, not older ones.
    TakeSettingsWriteFailure();
    setWindowTitle(QString::fromUtf8(GetResourceString(IDS_OPTIONS_CAPTION)));
    setWindowIcon(ProductIcon());
    setModal(true);

    proxySelection_ = new CProxySelectionPage(this);
    advanced_ = new CAdvancedPage(this);
    // The order here fixes the tab index, the stack index and the value of active_, which must
    // agree.
    pages_ = {proxySelection_, advanced_};

    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabBar(this);
    tabs_->setObjectName(QStringLiteral("optionsTabs"));
    tabs_->setDrawBase(false);
    stack_ = new QStackedWidget(this);
    stack_->setFrameShape(QFrame::StyledPanel);
    for (COptionsPage* page : pages_) {
        tabs_->addTab(page->windowTitle());
        stack_->addWidget(page);
    }
    layout->addWidget(tabs_);
    layout->setSpacing(0);
    layout->addWidget(stack_, 1);

    const auto [buttons, ok, cancel] = MakeOkCancelButtons(*this);
    buttons->setContentsMargins(0, DialogUnitsY(*this, 7), 0, 0);
    layout->addLayout(buttons);
    // Wrapped texts get the lines they need at the pages' designed width.
    FixDialogSize(*this, 300);

    connect(tabs_, &QTabBar::currentChanged, this, &COptionsSheet::OnTabChanged);
    // The keys every tabbed dialog knows; they wrap around, as the tab widget's do.
    const struct {
        QKeySequence keys;
        int step;
    } pageKeys[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
        {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
        {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1},
    };
    for (const auto& pageKey : pageKeys) {
        connect(new QShortcut(pageKey.keys, this), &QShortcut::activated, this,
                [this, step = pageKey.step] {
                    const int count = tabs_->count();
                    // Adding count keeps the left operand of % from going negative: with two tabs,
                    // stepping back from 0 gives (0 - 1 + 2) % 2 = 1.
                    SetActivePage((active_ + step + count) % count);
                });
    }
    connect(ok, &QPushButton::clicked, this, &COptionsSheet::accept);
    connect(cancel, &QPushButton::clicked, this, &COptionsSheet::reject);
}

void COptionsSheet::showEvent(QShowEvent* event) {
    // The first page is never reached through ShowPage on opening, so it is initialised here;
    // Activate makes repeated show events harmless.
    pages_[static_cast<size_t>(active_)]->Activate();
    QDialog::showEvent(event);
}

bool COptionsSheet::SetActivePage(int index) {
    // The signal runs OnTabChanged before this call returns, so active_ already tells whether the
    // switch went through. Asking for the current page emits nothing and gives true.
    tabs_->setCurrentIndex(index);
    return active_ == index;
}

void COptionsSheet::OnTabChanged(int index) {
    if (reverting_ || index == active_ || index < 0)
        return;
    // The tab bar has already moved: it goes back to the page in use while that page may still
    // explain why it cannot be left.
    reverting_ = true;
    tabs_->setCurrentIndex(active_);
    reverting_ = false;
    if (pages_[static_cast<size_t>(active_)]->OnKillActive())
        ShowPage(index);
}

void COptionsSheet::ShowPage(int index) {
    active_ = index;
    // Before the stack switches, so the page appears with its controls already filled.
    pages_[static_cast<size_t>(index)]->Activate();
    stack_->setCurrentIndex(index);
    reverting_ = true;
    tabs_->setCurrentIndex(index);
    reverting_ = false;
}

void COptionsSheet::accept() {
    // Only the page in use needs this check; the others passed it when the user left them.
    if (!pages_[static_cast<size_t>(active_)]->OnKillActive())
        return;
    for (size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i]->WasShown() && !pages_[i]->OnApply()) {
            ShowPage(static_cast<int>(i));
            return;
        }
    }
    ReportSettingsWriteFailure(this);
    QDialog::accept();
}

void ShowOptionsSheet(QWidget* owner) {
    COptionsSheet sheet(owner);
    sheet.exec();
}
