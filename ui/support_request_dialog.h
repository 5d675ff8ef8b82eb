#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

// "Submit Support Request": collects a support request and checks it. The sending is the
// caller's: a sender given with SetSender runs on Submit, and the dialog closes only when it
// succeeded; without one the caller reads the five fields after Submit. Where the support site
// is not HTTPS, the dialog says so and Submit stays disabled: nothing is sent in the clear.
//
// User-interface thread only.
class CSupportRequestDlg : public QDialog {
    Q_OBJECT

public:
    explicit CSupportRequestDlg(QWidget* parent = nullptr);

    // The details box's text; call before exec().
    void SetDetails(const std::string& details);

    // The fields as Submit took them; empty until then.
    const std::string& Name() const { return name_; }
    const std::string& Email() const { return email_; }
    // The chosen entry of the browser list, "" when none was chosen.
    const std::string& Browser() const { return browser_; }
    const std::string& Details() const { return details_; }
    // The chosen or typed referral.
    const std::string& Referral() const { return referral_; }

    // Called by Submit once the fields are taken and checked; false (the request failed, the
    // sender told the user why) keeps the dialog open with everything typed.
    void SetSender(std::function<bool()> send);

    // Submit: takes the fields and closes only when the e-mail holds "@" and the details are
    // neither empty nor the main window's untouched hint (otherwise says what is missing and
    // puts the focus there), and the sender, if any, succeeded. Does nothing where the support
    // site is not HTTPS.
    void accept() override;

private:
    QLineEdit* nameEdit_ = nullptr;
    QLineEdit* emailEdit_ = nullptr;
    QComboBox* browserList_ = nullptr;
    QPlainTextEdit* detailsEdit_ = nullptr;
    QComboBox* referralList_ = nullptr;

    std::string browser_;
    std::string details_;
    std::string email_;
    std::string referral_;
    std::string name_;
    std::function<bool()> send_;
    bool https_ = false;
};

// Whether a request to the support site `site` (VendorSite()) is safe from readers on the way:
// "https://" (any case) with a host, or "http://" to a numeric loopback address (127.0.0.0/8,
// [::1]), which crosses no network.
bool SupportSiteIsHttps(const std::string& site);
