#pragma once

#include <QIcon>
#include <QPixmap>

class QWidget;

// The program's own icons, drawn for it and compiled into the user interface library.

// Icon 128: the product, in every size the window manager may ask for.
QIcon ProductIcon();
// Icon 155: the warning of the selection and firewall dialogs.
QIcon WarningIcon();

// `icon` as a pixmap of `size` × `size` logical pixels, sharp at `widget`'s pixel ratio.
QPixmap IconPixmap(const QIcon& icon, int size, const QWidget& widget);
