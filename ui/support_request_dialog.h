#pragma once

#include <QDialog>
#include <string>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

// "Submit Support Request": collects a support request and checks it. It sends nothing itself;
// the caller reads the five fields after Submit and passes them to CSupportRequestImpl.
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

    // Submit: takes the fields and closes only when the e-mail holds "@" and the details are
    // neither empty nor the main window's untouched hint; otherwise says what is missing and
    // puts the focus there.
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
};
