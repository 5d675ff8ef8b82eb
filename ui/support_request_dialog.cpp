#include "ui/support_request_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "resources/string_table.h"
#include "shell/desktop.h"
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

    // Controls are made in the order of the form's tab stops.
    auto* fields = new QFormLayout;
    nameEdit_ = new QLineEdit(this);
    nameEdit_->setObjectName(QStringLiteral("nameEdit"));
    fields->addRow(WrappedLabel("Your Name:", this), nameEdit_);
    emailEdit_ = new QLineEdit(this);
    emailEdit_->setObjectName(QStringLiteral("emailEdit"));
    fields->addRow(WrappedLabel("* Your e-mail:", this), emailEdit_);
    browserList_ = ListOf(kSupportBrowsers, std::size(kSupportBrowsers), false, this);
    browserList_->setObjectName(QStringLiteral("browserList"));
    fields->addRow(WrappedLabel("Web Browser:", this), browserList_);
    detailsEdit_ = new QPlainTextEdit(this);
    detailsEdit_->setObjectName(QStringLiteral("detailsEdit"));
    detailsEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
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
    layout->addWidget(WrappedLabel(
        "Privacy note: we do not collect any kind of personal information. Feel free to post "
        "absolutely anything related to product usage and your privacy.",
        this));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* submit = new QPushButton(QStringLiteral("Submit"), this);
    submit->setObjectName(QStringLiteral("submitButton"));
    submit->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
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

void CSupportRequestDlg::accept() {
    name_ = nameEdit_->text().toStdString();
    email_ = emailEdit_->text().toStdString();
    browser_ = browserList_->currentIndex() < 0 ? std::string()
                                                : browserList_->currentText().toStdString();
    details_ = detailsEdit_->toPlainText().toStdString();
    referral_ = referralList_->currentText().toStdString();

    if (email_.find('@') == std::string::npos) {
        ShowMessage(this, GetResourceString(IDS_INVALID_EMAIL), MessageIcon::Error);
        emailEdit_->setFocus();
        return;
    }
    if (details_.empty() || details_ == GetResourceString(IDS_QUESTION_PLACEHOLDER)) {
        ShowMessage(this, GetResourceString(IDS_NO_REQUEST_DETAILS), MessageIcon::Error);
        detailsEdit_->setFocus();
        return;
    }
    QDialog::accept();
}
