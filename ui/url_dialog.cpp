/*
 * Builds a small modal form around one line edit and keeps its text twice: in the edit and in the
 * string that callers read. SetText writes both, accept copies the edit back, and Cancel leaves
 * the string as it was.
 */
#include "ui/url_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/dialog_parts.h"
#include "ui/dialog_units.h"

CUrlDialog::CUrlDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("URL"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(QStringLiteral("Supply URL of web page on which proxy listings are "
                                           "published. For example: "
                                           "http://www.example.com/socks-proxy-list.html"),
                            this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("&URL:"), this);
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("urlEdit"));
    // The buddy lets the label's mnemonic, Alt+U, move the focus to the edit.
    label->setBuddy(edit_);
    row->addWidget(label);
    row->addWidget(edit_, 1);
    layout->addLayout(row);

    const auto [buttons, ok, cancel] = MakeOkCancelButtons(*this);
    layout->addLayout(buttons);
    FixDialogSize(*this, 314);
    edit_->setFocus();

    connect(ok, &QPushButton::clicked, this, &CUrlDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &CUrlDialog::reject);
}

void CUrlDialog::SetText(const std::string& text) {
    text_ = text;
    edit_->setText(QString::fromStdString(text));
}

void CUrlDialog::accept() {
    // Taken before the base class closes the dialog, so that a caller returning from exec()
    // already finds the new text.
    text_ = edit_->text().toStdString();
    QDialog::accept();
}
