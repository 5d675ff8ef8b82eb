#include <QApplication>

#include "app/anonymizer_app.h"
#include "app/termination_signals.h"
#include "ui/qt_desktop.h"

int main(int argc, char* argv[]) {
    CAnonymizerApp app;
    QApplication qtApp(argc, argv);
    SetDesktop(std::make_unique<CQtDesktop>());
    CloseWindowsOnTerminationSignals();
    app.InitInstance();
    app.ExitProcess();
}
