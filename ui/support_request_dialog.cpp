/*
 * Collects a support request and closes only when it may be sent and the sender reports success.
 * The constructor judges the support site once with SupportSiteIsHttps() and keeps the answer in
 * https_, which governs the warning, the Submit button and accept(). accept() copies the controls
 * into the members, checks e-mail and details, and then calls the function given to SetSender().
 * That function takes no arguments, so the copies must be made before it runs. A failed check or a
 * failed send leaves the dialog open with its input.
 */
#include "ui/support_request_dialog.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cctype>
#include <utility>

#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "ui/dialog_units.h"
#include "web/support_request.h"

namespace {

constexpr const char* kReferrals[] = {
    "Google",
    "MSN Search",
    "AOL Search",
    "Yahoo! Search",
    "Friend's Recomendation",
    "sourceforge.net",
    "Shareware Download Sites",
    "Blog",
    "Forum",
    "Other (please specify)",
};

QLabel* WrappedLabel(const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// NoInsert keeps text typed into an editable list from becoming a new entry. QComboBox selects the
// first item added to an empty list, so the selection is cleared after filling; accept() relies on
// index -1 to mean no choice.
QComboBox* ListOf(const char* const* entries, size_t count, bool editable, QWidget* parent) {
    auto* list = new QComboBox(parent);
    list->setEditable(editable);
    list->setInsertPolicy(QComboBox::NoInsert);
    for (size_t i = 0; i < count; ++i)
        list->addItem(QString::fromUtf8(entries[i]));
    // Nothing is chosen until the user chooses.
    list->setCurrentIndex(-1);
    if (editable)
        list->setEditText(QString());
    return list;
}

}  // namespace

CSupportRequestDlg::CSupportRequestDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Submit Support Request"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(WrappedLabel(
        "Please use this form to submit your request for assistance or feedback to our support "
        "department. Feel free to ask any questions. Your opinion does matter!",
        this));

    // Only over HTTPS: over plain HTTP anyone on the way would read the address and the text
    // (plain HTTP to this computer itself crosses no network).
    const std::string site = VendorSite();
    // True also for plain HTTP to a loopback address, so the form can send there too.
    https_ = SupportSiteIsHttps(site);
    auto* plainNote = WrappedLabel("", this);
    plainNote->setText(QString::fromStdString(
        "This form cannot send: the support site of this installation is not reached over an "
        "encrypted connection (HTTPS), and a request sent in the clear could be read on the "
        "way. The site: " +
        site));
    plainNote->setObjectName(QStringLiteral("plainSiteNote"));
    plainNote->setVisible(!https_);
    // Said first, before anything is typed in vain.
    plainNote->setStyleSheet(QStringLiteral("font-weight: bold"));
    layout->addWidget(plainNote);

    // Controls are made in the order of the form's tab stops.
    auto* fields = new QFormLayout;
    nameEdit_ = new QLineEdit(this);
    nameEdit_->setObjectName(QStringLiteral("nameEdit"));
    fields->addRow(WrappedLabel("Your Name:", this), nameEdit_);
    emailEdit_ = new QLineEdit(this);
    emailEdit_->setObjectName(QStringLiteral("emailEdit"));
    fields->addRow(WrappedLabel("* Your e-mail:", this), emailEdit_);
    // Not editable: the browser is one of the listed entries or nothing. The referral list below
    // also takes free text.
    browserList_ = ListOf(kSupportBrowsers, std::size(kSupportBrowsers), false, this);
    browserList_->setObjectName(QStringLiteral("browserList"));
    fields->addRow(WrappedLabel("Web Browser:", this), browserList_);
    detailsEdit_ = new QPlainTextEdit(this);
    detailsEdit_->setObjectName(QStringLiteral("detailsEdit"));
    detailsEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next field; by default it would type a tab character into the text.
    detailsEdit_->setTabChangesFocus(true);
    detailsEdit_->setMinimumHeight(DialogUnitsY(*this, 60));
    fields->addRow(WrappedLabel("* Details:", this), detailsEdit_);
    referralList_ = ListOf(kReferrals, std::size(kReferrals), true, this);
    referralList_->setObjectName(QStringLiteral("referralList"));
    fields->addRow(WrappedLabel("How did you learn about this software:", this), referralList_);
    layout->addLayout(fields);

    layout->addWidget(WrappedLabel(
        "Note: valid e-mail must be supplied, otherwise we won't be able to respond to your "
        "request properly.",
        this));
    auto* privacy = WrappedLabel(
        "Privacy note: the request sends what you type here (your name, e-mail address, browser, "
        "details and how you learned about this software) and this computer's kind of operating "
        "system to the support site, over an encrypted connection. The site sees the internet "
        "address you send it from: the request does not go through a proxy.",
        this);
    privacy->setObjectName(QStringLiteral("privacyNote"));
    layout->addWidget(privacy);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* submit = new QPushButton(QStringLiteral("Submit"), this);
    submit->setObjectName(QStringLiteral("submitButton"));
    submit->setAccessibleName(QStringLiteral("Submit the support request"));
    submit->setToolTip(https_ ? QStringLiteral("Send the request to the support site over HTTPS")
                              : QStringLiteral("Not available: the support site is not HTTPS"));
    submit->setDefault(true);
    // accept() tests https_ again, because it is a public slot and can be reached without this
    // button.
    submit->setEnabled(https_);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAccessibleName(QStringLiteral("Cancel the support request"));
    for (QPushButton* button : {submit, cancel}) {
        button->setMinimumWidth(DialogUnitsX(*this, 50));
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    FixDialogSize(*this, 260);

    connect(submit, &QPushButton::clicked, this, &CSupportRequestDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CSupportRequestDlg::reject);
}

void CSupportRequestDlg::SetDetails(const std::string& details) {
    detailsEdit_->setPlainText(QString::fromStdString(details));
}

// The function returns true when the request was sent. With none set, accept() closes the dialog
// after its checks without sending.
void CSupportRequestDlg::SetSender(std::function<bool()> send) {
    send_ = std::move(send);
}

void CSupportRequestDlg::accept() {
    if (!https_)
        return;
    name_ = nameEdit_->text().toStdString();
    email_ = emailEdit_->text().toStdString();
    // With no entry selected the browser is stored as an empty string.
    browser_ = browserList_->currentIndex() < 0 ? std::string()
                                                : browserList_->currentText().toStdString();
    details_ = detailsEdit_->toPlainText().toStdString();
    referral_ = referralList_->currentText().toStdString();

    // The test is for an @ anywhere in the text: "a@b" passes and "ab" is refused. The focus goes
    // to the field at fault.
    if (email_.find('@') == std::string::npos) {
        ShowMessage(this, GetResourceString(IDS_INVALID_EMAIL), MessageIcon::Error);
        emailEdit_->setFocus();
        return;
    }
    // The placeholder text counts as no details, so a prefilled form that was left unchanged is
    // refused like an empty one.
    if (details_.empty() || details_ == GetResourceString(IDS_QUESTION_PLACEHOLDER)) {
        ShowMessage(this, GetResourceString(IDS_NO_REQUEST_DETAILS), MessageIcon::Error);
        detailsEdit_->setFocus();
        return;
    }
    // A request that failed keeps the dialog and everything typed, for another try.
    if (send_ && !send_())
        return;
    QDialog::accept();
}

bool SupportSiteIsHttps(const std::string& site) {
    std::string lower = site;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("https://"))
        return lower.size() > 8;
    if (!lower.starts_with("http://"))
        return false;
    // Plain HTTP to this computer itself never crosses a network.
    std::string host = lower.substr(7, lower.find_first_of("/?#", 7) - 7);
    // An IPv6 address contains colons itself, so it stands in brackets and is taken from between
    // them before a port could be cut at the first colon. A missing closing bracket gives false.
    if (host.starts_with("[")) {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        host = host.substr(1, close - 1);
        in6_addr v6{};
        return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    // Drops a port: "host:8080" becomes "host". Without a colon find() returns npos and substr()
    // keeps the whole text.
    host = host.substr(0, host.find(':'));
    in_addr v4{};
    // ntohl() puts the first byte of the address on top and the shift by 24 leaves just that byte.
    // The whole IPv4 block starting with 127 is loopback, so the other three bytes do not matter.
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}
