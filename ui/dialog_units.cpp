/*
 * Turns font-relative units into pixels and fixes a dialog's size with them.
 */
#include "ui/dialog_units.h"

#include <QDialog>
#include <QFontMetrics>
#include <QLayout>

#include <algorithm>

int DialogUnitsX(const QWidget& widget, int units) {
    static const QString kAlphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const QFontMetrics metrics(widget.font());
    // An advance of 390 gives 15 per pair of cases, then 8 per letter, rounded up from 7.5.
    const int average = (metrics.horizontalAdvance(kAlphabet) / 26 + 1) / 2;
    return (units * average + 2) / 4;
}

int DialogUnitsY(const QWidget& widget, int units) {
    const QFontMetrics metrics(widget.font());
    return (units * metrics.height() + 4) / 8;
}

void FixDialogSize(QDialog& dialog, int widthUnits) {
    QLayout* layout = dialog.layout();
    if (!layout)
        return;
    // Brings the layout up to date first, so that text changed since the last pass counts in the
    // sizes read below.
    layout->activate();
    const int width = std::max(DialogUnitsX(dialog, widthUnits), layout->minimumSize().width());
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                   : layout->sizeHint().height();
    dialog.setFixedSize(width, std::max(height, layout->minimumSize().height()));
}
