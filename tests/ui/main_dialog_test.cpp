#include "ui/main_dialog.h"

#include <gtest/gtest.h>

#include <QDir>

#include "shell/deferred_deleter.h"
#include "ui/qt_desktop.h"

namespace {

void SaveScreenshot(QWidget& widget, const char* name) {
    QDir().mkpath(SCREENSHOT_DIR);
    EXPECT_TRUE(widget.grab().save(QString(SCREENSHOT_DIR "/") + name + ".png"));
}

TEST(MainDialogTest, CarriesTheProductTitle) {
    CDeferredDeleter deleter;
    CMainDialog dialog(deleter);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Veilstrand Anonymizer");
    SaveScreenshot(dialog, "main_dialog");
}

TEST(MainDialogTest, QtDesktopRaisesTheWindowWithThatTitle) {
    CDeferredDeleter deleter;
    CMainDialog dialog(deleter);
    CQtDesktop desktop;
    EXPECT_FALSE(desktop.RaiseWindow("Veilstrand Anonymizer")) << "hidden windows are not raised";
    dialog.show();
    EXPECT_TRUE(desktop.RaiseWindow("Veilstrand Anonymizer"));
    EXPECT_FALSE(desktop.RaiseWindow("Veilstrand"));
}

}  // namespace
