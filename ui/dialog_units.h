#pragma once

class QWidget;
class QDialog;

// Dialog units of the widget's font, so that our dialogs keep their designed proportions
// whatever font and scale the desktop uses: a horizontal unit is a quarter of the
// average character width, a vertical one an eighth of the font's height.
int DialogUnitsX(const QWidget& widget, int units);
int DialogUnitsY(const QWidget& widget, int units);

// Gives `dialog` its designed width (at least what its layout needs) and the height its
// layout needs at that width, and keeps that size: labels that wrap get their full height.
void FixDialogSize(QDialog& dialog, int widthUnits);
