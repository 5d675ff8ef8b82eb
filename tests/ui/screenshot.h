#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace test {

// Saves what `widget` shows as SCREENSHOT_DIR/<name>.png for review, or <name>@2x.png when the
// screen is scaled (the scaled run of the screenshot tests).
inline void SaveScreenshot(QWidget& widget, const QString& name) {
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    const QString suffix = widget.devicePixelRatioF() > 1.5 ? QStringLiteral("@2x") : QString();
    const QString path = QStringLiteral(SCREENSHOT_DIR "/") + name + suffix + ".png";
    EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
}

}  // namespace test
