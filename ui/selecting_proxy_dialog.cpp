/*
 * Takes one launch from the opening steps to a chosen or refused proxy. exec() runs InitDialog()
 * before the modal loop, and that confirms the manual proxy, tests the stored one again, or goes
 * on to OnNextProxy(), which draws candidates from the engine. The engine's waits dispatch window
 * events, so a button can close the dialog while these methods are still on the stack; done()
 * records this in closed_, which they test after a wait. The engine holds the current proxy, and
 * accept() stores it from there. TakeEngine() ends the dialog's use of the engine and leaves
 * engine_ null.
 */
#include "ui/selecting_proxy_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/search_end.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "ui/app_icons.h"
#include "ui/dialog_units.h"
#include "ui/wait_cursor.h"

namespace {

// The counters are polled: engine threads change them without telling the dialog, and the timer
// reads them once in this period.
constexpr int kProgressPeriodMs = 1000;
constexpr int kHttpType = 1;
constexpr int kDialogWidthUnits = 221;
// Asked for in the constructor and again by SetSearching(), because ReportSearchEnd() drops the
// minimum height to 0.
constexpr int kOperationHeightUnits = 36;

const char kSearchingNote[] =
    "Performing automatic proxy selection, please be patient, this could take up to a couple "
    "of minutes.";
const char kSearchDoneNote[] = "Automatic proxy selection is done.";
const char kManualNote[] = "Manual proxy selection: the proxy of the options is used.";
// What a search needs from the network, and the one setting that narrows it; no advice to
// switch a firewall off.
const char kNetworkNote[] =
    "NOTE: The search connects to the proxy lists and the validation services (web servers, "
    "usually TCP ports 80 and 443) and to each proxy on its own port (1080 and many others). "
    "If a firewall limits outgoing connections, allow these for this program, or turn on "
    "\"Use port 1080 SOCKS proxies only\" (Options | Proxy Selection | Advanced...).";

// Qt's default format guesses, and would render a text that looks like HTML as rich text. As plain
// text, even the angle brackets of the first placeholder show as they are.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Addresses and country names come from settings and from the network.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A missing number reads as 0. For ProxySelectionType that selects manual mode; for
// ActiveSOCKSType it is a code that ProxyTypeText() calls "Unknown".
int SettingInt(const char* key) {
    return GetProfileInt(kSettingsSection, key, 0);
}

}  // namespace

// The engine is made before the body runs, so SetAllowHttp() and Engine() work from the start. The
// widgets are children of the dialog, and Qt deletes them with it.
CSelectingProxyDialog::CSelectingProxyDialog(QWidget* parent)
    : QDialog(parent), engine_(std::make_unique<CSelectingProxyEngine>()) {
    setWindowTitle(QStringLiteral("Selecting proxy..."));
    setWindowIcon(ProductIcon());
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    introNote_ = PlainLabel(QString::fromUtf8(kSearchingNote), this);
    introNote_->setObjectName(QStringLiteral("introNote"));
    introNote_->setAccessibleName(QStringLiteral("Selection state"));
    layout->addWidget(introNote_);

    currentOperation_ = PlainLabel(QStringLiteral("<Current Operation>"), this);
    currentOperation_->setObjectName(QStringLiteral("currentOperation"));
    currentOperation_->setAccessibleName(QStringLiteral("Current operation"));
    currentOperation_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Room for the longest message, so that the dialog does not jump while it works.
    currentOperation_->setMinimumHeight(DialogUnitsY(*this, kOperationHeightUnits));
    layout->addWidget(currentOperation_);

    searchEndCause_ = PlainLabel(QString(), this);
    searchEndCause_->setObjectName(QStringLiteral("searchEndCause"));
    searchEndCause_->setAccessibleName(QStringLiteral("Why no proxy was found"));
    // The advice names settings and commands the user may want to copy.
    searchEndCause_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    searchEndCause_->setVisible(false);
    layout->addWidget(searchEndCause_);

    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(new QLabel(QStringLiteral("Checked Proxies:"), this));
    progressCount_ = PlainLabel(QString(), this);
    progressCount_->setObjectName(QStringLiteral("progressCount"));
    progressCount_->setAccessibleName(QStringLiteral("Checked proxies"));
    progressCount_->setWordWrap(false);
    progressRow->addWidget(progressCount_, 1);
    layout->addLayout(progressRow);

    auto* noteRow = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("warningIcon"));
    icon->setPixmap(IconPixmap(WarningIcon(), 32, *this));
    icon->setAlignment(Qt::AlignTop);
    noteRow->addWidget(icon);
    auto* networkNote = PlainLabel(QString::fromUtf8(kNetworkNote), this);
    networkNote->setObjectName(QStringLiteral("networkNote"));
    networkNote->setAccessibleName(QStringLiteral("What the search must reach"));
    noteRow->addWidget(networkNote, 1);
    layout->addLayout(noteRow);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setObjectName(QStringLiteral("okButton"));
    // Push buttons in a QDialog are auto-default: when one of them has the focus, Enter presses
    // that one and not this default. So an offer also moves the focus to OK.
    okButton_->setDefault(true);
    nextProxyButton_ = new QPushButton(QStringLiteral("&Next Proxy"), this);
    nextProxyButton_->setObjectName(QStringLiteral("nextProxyButton"));
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    okButton_->setToolTip(QStringLiteral("Use the proxy offered and start the program"));
    okButton_->setAccessibleName(QStringLiteral("OK"));
    nextProxyButton_->setToolTip(QStringLiteral("Look for another verified proxy"));
    nextProxyButton_->setAccessibleName(QStringLiteral("Next Proxy"));
    cancelButton_->setToolTip(QStringLiteral("Stop the selection; nothing is started"));
    cancelButton_->setAccessibleName(QStringLiteral("Cancel"));
    for (QPushButton* button : {okButton_, nextProxyButton_, cancelButton_}) {
        button->setMinimumWidth(DialogUnitsX(*this, 50));
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    FixDialogSize(*this, kDialogWidthUnits);

    connect(okButton_, &QPushButton::clicked, this, &CSelectingProxyDialog::accept);
    connect(nextProxyButton_, &QPushButton::clicked, this, &CSelectingProxyDialog::OnNextProxy);
    connect(cancelButton_, &QPushButton::clicked, this, &CSelectingProxyDialog::reject);

    // Created idle. InitDialog() starts it; done() and TakeEngine() stop it.
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CSelectingProxyDialog::OnTimer);

    // The hooks capture the bare dialog pointer and the engine can outlive the dialog, so Detach()
    // must run before the dialog goes or the engine is handed over.
    engine_->SetButtonHooks([this](bool enable) { okButton_->setEnabled(enable); },
                            [this](bool enable) { nextProxyButton_->setEnabled(enable); });
}

// After TakeEngine() the pointer is null and the hooks are already dropped. Otherwise the engine
// is destroyed right after this body, and its destructor stops its threads on the calling thread.
CSelectingProxyDialog::~CSelectingProxyDialog() {
    if (engine_)
        engine_->Detach();
}

// Kept in two places: the engine gets it for its search, and InitDialog() needs it to decide
// whether a stored HTTP proxy may be tested. Must be called while the dialog still holds the
// engine.
void CSelectingProxyDialog::SetAllowHttp(bool allow) {
    allowHttp_ = allow;
    engine_->SetAllowHttp(allow);
}

// The level is compared by its name, so a level that reads the same as the unknown one is left out
// too. Type 1, level unknown, verified gives "HTTP, verified".
std::string CSelectingProxyDialog::OfferDetails(int type, const CheckVerdict& verdict) {
    std::string text = ProxyTypeText(type);
    const std::string level = CheckLevelName(verdict.level);
    if (level != CheckLevelName(CHECK_LEVEL_UNKNOWN))
        text += ", " + level;
    return text + (verdict.verified ? ", verified" : ", unverified");
}

std::string CSelectingProxyDialog::ProxyTypeText(int type) {
    switch (type) {
        case 1:
            return "HTTP";
        case 4:
            return "SOCKS4";
        case 5:
            return "SOCKS5";
        default:
            return "Unknown";
    }
}

// The label is set even when the engine has been taken; the trace line needs the engine and is
// then skipped.
void CSelectingProxyDialog::SetCurrentOperation(const std::string& text) {
    currentOperation_->setText(QString::fromStdString(text));
    if (engine_)
        engine_->ReportStatus(text, true);
}

int CSelectingProxyDialog::exec() {
    closed_ = false;
    // A defined answer before the opening steps run. If a button closes the dialog during them,
    // done() replaces it, and exec() returns that value without QDialog::exec(), which would show
    // the closed dialog again and wait for a second answer.
    setResult(QDialog::Rejected);
    InitDialog();
    // Cancel may already have been pressed while the opening steps searched.
    if (closed_)
        return result();
    return QDialog::exec();
}

// Three ways out: manual mode offers the configured proxy untested, automatic mode offers the
// stored proxy if it passes a new check, and otherwise a search starts. The last two may wait for
// the engine here, before the modal loop exists.
void CSelectingProxyDialog::InitDialog() {
    timer_->start(kProgressPeriodMs);
    engine_->LoadCountryFilter();

    if (SettingInt("ProxySelectionType") == 0) {
        const std::string address = GetSettingString("ActiveSOCKSAddress", "");
        SetCurrentOperation(FormatResourceString(IDS_MANUAL_MODE_CONFIRM, address.c_str(),
                                                 SettingInt("ActiveSOCKSPort"),
                                                 SettingInt("ActiveSOCKSType")));
        // There is nothing to search for in manual mode, so OK and Cancel are the choices.
        // accept() then leaves the stored settings as they are.
        nextProxyButton_->setEnabled(false);
        okButton_->setEnabled(true);
        SetSearching(false);
        return;
    }

    SetSearching(true);

    okButton_->setEnabled(false);
    nextProxyButton_->setEnabled(false);
    const int type = SettingInt("ActiveSOCKSType");
    const std::string address = GetSettingString("ActiveSOCKSAddress", "");
    // A stored proxy of type 1 is tested only in fast HTTP mode. With allowHttp_ false it is
    // passed over and the search starts at once, while type 5 with an address is tested in both
    // modes.
    if ((type != kHttpType || allowHttp_) && !address.empty()) {
        const int port = SettingInt("ActiveSOCKSPort");
        SetCurrentOperation(FormatResourceString(IDS_CHECKING_PROXY, address.c_str(), port));
        std::string country;
        CheckVerdict verdict;
        bool usable;
        {
            CWaitCursor wait;
            // Visible, and the check on a thread of its own: a slow proxy must not freeze the
            // window, and Cancel must be there to end it.
            show();
            // Fills country and verdict for the offer text. Events are dispatched during the wait,
            // so accept(), reject() or done() may have run by the time it returns.
            usable = engine_->CheckProxyPumping(address.c_str(), port, type, country, &verdict);
        }
        if (closed_)
            return;
        if (usable) {
            // The result is not needed here. The call records the proxy, so that Next Proxy passes
            // over it if the search comes upon it again.
            Offered(address, port, type);
            SetCurrentOperation(FormatResourceString(IDS_PROCEED_WITH_PREVIOUS, address.c_str(),
                                                     port, OfferDetails(type, verdict).c_str(),
                                                     country.c_str()));
            // This proxy came from the settings and not from the search, so it is copied into the
            // engine. accept() stores what the engine holds, and would otherwise write other
            // values than those offered.
            engine_->SetProxyAddress(address);
            engine_->SetProxyPort(port);
            engine_->SetProxyType(type);
            engine_->SetProxyCountry(country);
            engine_->SetProxyVerdict(verdict);
            // Reaches okButton_ through the hook. It must come before setFocus() below, since a
            // disabled widget cannot take the focus.
            engine_->EnableAccept(true);
            engine_->EnableNextProxy(true);
            SetSearching(false);
            okButton_->setFocus();  // Enter accepts the offer
            return;
        }
        // A search would ask the same services in vain.
        const std::string failure = engine_->GetJudgeFailure();
        // An empty text means that no failure of the services was reported, so the flow goes on to
        // the search.
        if (!failure.empty()) {
            ReportJudgeFailure(failure);
            return;
        }
    }

    // The search below waits before the modal loop has shown the window. When the check above has
    // already shown it, this call changes nothing.
    show();
    OnNextProxy();
}

// Serves both the button and the opening steps. Both buttons are disabled first because the waits
// below dispatch events: a second click would otherwise start this method again inside itself.
void CSelectingProxyDialog::OnNextProxy() {
    if (!engine_)
        return;
    okButton_->setEnabled(false);
    nextProxyButton_->setEnabled(false);
    SetSearching(true);
    SetCurrentOperation(GetResourceString(IDS_TRYING_NEXT_PROXY));

    CWaitCursor wait;
    // The search is started once, and later calls continue it with the next candidate. After a
    // failed start started_ stays false, so another call would try to start it again.
    if (!started_) {
        SetCurrentOperation(GetResourceString(IDS_LOADING_URLS));
        if (!engine_->StartSearch()) {
            const std::string failure = engine_->GetJudgeFailure();
            if (!failure.empty())
                ReportJudgeFailure(failure);
            else
                SetCurrentOperation(GetResourceString(IDS_CANNOT_LOAD_URLS));
            // Needed after the general message; ReportJudgeFailure() has already done it, and
            // doing it twice only refreshes the same texts.
            SetSearching(false);
            return;
        }
        started_ = true;
    }
    // Waits while the dialog's own events (timer, Cancel) are dispatched. The user asked for
    // another proxy: one offered before in this run, also from another list, is passed over.
    bool found = false;
    // found is tested first, so no further candidate is checked once a new one is there. If A was
    // offered before and the engine brings A and then B, the first pass leaves found false and the
    // second ends the loop with B. A false from VerifyNextProxy() ends it with nothing.
    while (!found && engine_->VerifyNextProxy())
        found =
            Offered(engine_->GetProxyAddress(), engine_->GetProxyPort(), engine_->GetProxyType());
    if (found) {
        SetCurrentOperation(FormatResourceString(
            IDS_PROXY_DETECTED, engine_->GetProxyAddress().c_str(), engine_->GetProxyPort(),
            OfferDetails(engine_->GetProxyType(), engine_->GetProxyVerdict()).c_str(),
            engine_->GetProxyCountry().c_str()));
        okButton_->setEnabled(true);
        nextProxyButton_->setEnabled(true);
        SetSearching(false);
        okButton_->setFocus();  // the search moved the focus away; Enter accepts the offer
        return;
    }
    // Cancelled: nobody reads the answer, and a cut-short search has no cause to tell.
    if (closed_) {
        // Still called for the trace log, which gets the line although the window is closed.
        SetCurrentOperation(GetResourceString(IDS_NO_PROXY_FOUND));
        return;
    }
    const std::string failure = engine_->GetJudgeFailure();
    if (!failure.empty())
        ReportJudgeFailure(failure);
    else
        ReportSearchEnd();
}

void CSelectingProxyDialog::ReportSearchEnd() {
    SetSearching(false);
    SetCurrentOperation(GetResourceString(IDS_NO_PROXY_FOUND));
    const std::string cause = DescribeSearchEnd(engine_->GetSearchEnd(), SearchEndReader::Window);
    // The cause has a label of its own and does not pass through SetCurrentOperation(), so it is
    // logged here separately.
    engine_->ReportStatus(cause, true);
    searchEndCause_->setText(QString::fromStdString(cause));
    searchEndCause_->setVisible(true);
    // The headline is one line; the cause follows it directly.
    currentOperation_->setMinimumHeight(0);
    // The search is over: the dialog may grow to hold the cause and its advice.
    FixDialogSize(*this, kDialogWidthUnits);
}

// Turning it on also undoes the layout of an earlier ReportSearchEnd(). The note depends on
// searching first and on the mode second: a finished search in mode 0 shows the manual note, in
// another mode the note that selection is done.
void CSelectingProxyDialog::SetSearching(bool searching) {
    searching_ = searching;
    if (searching) {
        searchEndCause_->setVisible(false);
        currentOperation_->setMinimumHeight(DialogUnitsY(*this, kOperationHeightUnits));
    }
    const bool manual = SettingInt("ProxySelectionType") == 0;
    introNote_->setText(QString::fromUtf8(searching ? kSearchingNote
                                          : manual  ? kManualNote
                                                    : kSearchDoneNote));
    // Refreshes the counter now; otherwise "initializing..." could stay for up to a second after
    // the result. searching_ must be set before this call, which reads it.
    OnTimer();
}

// Texts and size are settled before the message box opens, so the dialog behind it already shows
// the final state.
void CSelectingProxyDialog::ReportJudgeFailure(const std::string& failure) {
    SetSearching(false);
    SetCurrentOperation(failure);
    // The message names every service tried and may need more lines than the room kept for
    // the search's own messages; the search is over, so the dialog may grow.
    FixDialogSize(*this, kDialogWidthUnits);
    // Closed meanwhile: nobody waits for the answer.
    if (!closed_)
        ShowMessage(this, failure, MessageIcon::Error);
}

void CSelectingProxyDialog::OnTimer() {
    if (!engine_)
        return;
    // A copy taken under the engine's lock, so both numbers belong to the same moment. With total
    // 0 the text is "initializing..." during a search and the plain count after it.
    const CSelectingProxyEngine::Counters counters = engine_->Progress();
    // "initializing..." only while a search may still learn of candidates.
    const std::string text =
        counters.total == 0 && searching_
            ? std::string(GetResourceString(IDS_INITIALIZING))
            : FormatResourceString(IDS_PROGRESS_COUNT, counters.checked, counters.total);
    progressCount_->setText(QString::fromStdString(text));
    // setText() only schedules a paint. repaint() draws at once, so the text is current even if
    // the caller goes on working without returning to the event loop.
    progressCount_->repaint();
}

// The three values are stored under the keys InitDialog() reads, so the next automatic run tests
// this proxy first. QDialog::accept() then calls the virtual done(), which sets closed_.
void CSelectingProxyDialog::accept() {
    if (engine_ && SettingInt("ProxySelectionType") != 0) {
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress",
                           engine_->GetProxyAddress().c_str());
        WriteProfileInt(kSettingsSection, "ActiveSOCKSPort", engine_->GetProxyPort());
        WriteProfileInt(kSettingsSection, "ActiveSOCKSType", engine_->GetProxyType());
    }
    // The search stops before the launch uses the proxy: checks in flight are interrupted.
    if (engine_)
        engine_->SetCancel(true);
    QDialog::accept();
}

// The wait is cancelled before the dialog closes. If InitDialog() or OnNextProxy() is waiting
// further down the stack, it resumes after this returns and finds closed_ set.
void CSelectingProxyDialog::reject() {
    cancelButton_->setEnabled(false);
    if (engine_)
        engine_->SetCancel(true);
    QDialog::reject();
}

void CSelectingProxyDialog::done(int result) {
    // Set before the base hides the dialog and emits its signals, so code reached from there
    // already sees it as closed.
    closed_ = true;
    timer_->stop();
    QDialog::done(result);
}

// insert() reports true only for a new key; the same host on another port counts as another proxy.
// The spaces keep keys apart: without them an address ending in 1 with port 1180 and one ending in
// 11 with port 180 would both end in 11180.
bool CSelectingProxyDialog::Offered(const std::string& address, int port, int type) {
    return offered_.insert(address + " " + std::to_string(port) + " " + std::to_string(type))
        .second;
}

std::unique_ptr<CSelectingProxyEngine> CSelectingProxyDialog::TakeEngine() {
    timer_->stop();
    if (engine_)
        engine_->Detach();
    // A member is not moved implicitly on return, so std::move is required. It leaves engine_
    // null, which the checks in the other methods rely on; Engine() and exec() have no such check.
    return std::move(engine_);
}
