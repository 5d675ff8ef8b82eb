#include "ui/app_icons.h"

#include <QWidget>

// Q_INIT_RESOURCE must be used outside any namespace. A static library's resources are
// registered only when something refers to them.
static void InitIconResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    (void)done;
}

namespace {

QIcon LoadIcon(const char* name, std::initializer_list<int> sizes) {
    InitIconResources();
    QIcon icon;
    for (const int size : sizes)
        icon.addFile(QStringLiteral(":/icons/%1_%2.png").arg(QLatin1String(name)).arg(size),
                     QSize(size, size));
    return icon;
}

}  // namespace

QIcon ProductIcon() {
    return LoadIcon("veilstrand", {16, 32, 48, 64, 128});
}

QIcon WarningIcon() {
    return LoadIcon("warning", {32, 64});
}

QPixmap IconPixmap(const QIcon& icon, int size, const QWidget& widget) {
    return icon.pixmap(QSize(size, size), widget.devicePixelRatioF());
}
