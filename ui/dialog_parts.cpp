/*
 * Builds small widgets for dialogs and leaves their ownership to Qt's parent-child tree.
 */
#include "ui/dialog_parts.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/dialog_units.h"

QLabel* NoteLabel(const QString& text, QWidget* parent, bool wrap) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

OkCancelButtons MakeOkCancelButtons(QDialog& dialog) {
    // Made without a parent, so the row belongs to nobody until the caller adds it to a layout;
    // the buttons belong to `dialog` at once.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = Named(new QPushButton(QStringLiteral("OK"), &dialog), "okButton");
    ok->setDefault(true);
    auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), &dialog), "cancelButton");
    for (QPushButton* button : {ok, cancel}) {
        button->setMinimumWidth(DialogUnitsX(dialog, 50));
        row->addWidget(button);
    }
    return {row, ok, cancel};
}
