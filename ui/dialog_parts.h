#pragma once

#include <QString>

class QDialog;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

// Pieces that our dialogs share.

// A plain-text label (never read as markup), wrapped unless told otherwise.
QLabel* NoteLabel(const QString& text, QWidget* parent, bool wrap = true);

// Gives `widget` the object name by which tests find it, and returns it.
template <typename T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The right-aligned row of OK (the default button, "okButton") and Cancel ("cancelButton"),
// both at least 50 dialog units wide. The caller connects them and adds the row.
struct OkCancelButtons {
    QHBoxLayout* row;
    QPushButton* ok;
    QPushButton* cancel;
};
OkCancelButtons MakeOkCancelButtons(QDialog& dialog);
