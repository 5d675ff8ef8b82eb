#pragma once

#include <QDialog>
#include <memory>
#include <set>
#include <string>

#include "ui/selecting_proxy_engine.h"
#include "verify/check_verdict.h"

class QLabel;
class QPushButton;
class QTimer;

// "Selecting proxy...": the modal dialog that asks for the proxy of one launch. In manual mode
// it asks to confirm the proxy of the options; in automatic mode it offers the proxy used last
// time after testing it again, or drives its discovery engine until a verified proxy comes,
// and offers that, with what its check learned (level, verified or not, country). OK in
// automatic mode stores the offered proxy in ActiveSOCKSAddress, ActiveSOCKSPort and
// ActiveSOCKSType. When no validation service answered, the engine's message naming the ones
// tried is shown in the dialog and in a message box (ShowMessage), and nothing is offered. A
// search that ends without a proxy for another reason says which step failed (no list could be
// read, the lists held nothing, N proxies checked and none passed) and what to change.
//
// exec() runs the whole dialog: the opening steps (which may test a proxy and search before the
// modal loop starts) and the modal loop. While the engine is waited for, the dialog's timer and
// its Cancel button keep working.
//
// The dialog owns its engine. After the modal run the run flow takes the engine with
// TakeEngine() and posts it to the background deleter, then deletes the dialog on the
// user-interface thread, which never waits for the engine's threads.
class CSelectingProxyDialog : public QDialog {
    Q_OBJECT

public:
    explicit CSelectingProxyDialog(QWidget* parent = nullptr);
    ~CSelectingProxyDialog() override;

    // Fast HTTP mode: HTTP proxies may be offered. Set before exec().
    void SetAllowHttp(bool allow);

    // Shows `text` as the current operation and writes it, unchanged, to the trace log.
    virtual void SetCurrentOperation(const std::string& text);

    int exec() override;
    // OK: in automatic mode stores the engine's current proxy, then closes.
    void accept() override;
    // Cancel (also Escape and the close box): cancels the engine's wait, then closes.
    void reject() override;
    void done(int result) override;

    // Looks for the next verified proxy and offers it (the Next Proxy button).
    void OnNextProxy();

    CSelectingProxyEngine& Engine() { return *engine_; }
    // Hands the engine over; the dialog must not run again afterwards.
    std::unique_ptr<CSelectingProxyEngine> TakeEngine();

    // "HTTP", "SOCKS4", "SOCKS5", or "Unknown" for any other type code.
    static std::string ProxyTypeText(int type);
    // The type and what the check learned, as an offer writes them beside the address:
    // "SOCKS5, elite, verified"; a level nobody learned is left out ("SOCKS5, unverified").
    static std::string OfferDetails(int type, const CheckVerdict& verdict);

private:
    void InitDialog();
    void OnTimer();
    // No validation service answered: says so, in place of the search's usual words.
    void ReportJudgeFailure(const std::string& failure);
    // The search ran to its end without a proxy: the headline, and below it why and what to
    // change (DescribeSearchEnd).
    void ReportSearchEnd();
    // The search's words while it runs; once a result is in (an offer, a confirmation, a
    // failure) the note no longer asks for patience and the counter no longer says
    // "initializing...".
    void SetSearching(bool searching);
    // Records a proxy about to be offered; false when this run offered it already.
    bool Offered(const std::string& address, int port, int type);

    std::unique_ptr<CSelectingProxyEngine> engine_;
    bool allowHttp_ = false;
    bool started_ = false;
    // Set once the dialog has been closed, also while its opening steps were still running.
    bool closed_ = false;
    bool searching_ = false;

    QLabel* introNote_ = nullptr;
    QLabel* currentOperation_ = nullptr;
    // Why a search found nothing; hidden until then.
    QLabel* searchEndCause_ = nullptr;
    QLabel* progressCount_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* nextProxyButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QTimer* timer_ = nullptr;
    // "address port type" of every proxy offered in this run.
    std::set<std::string> offered_;
};
