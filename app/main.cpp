#include <QApplication>

#include "app/anonymizer_app.h"
#include "app/termination_signals.h"
#include "platform/system.h"
#include "ui/qt_desktop.h"
#include "ui/unattended_desktop.h"

int main(int argc, char* argv[]) {
    CAnonymizerApp app;
    QApplication qtApp(argc, argv);
    const std::string messageLog = platform::GetEnv("VEILSTRAND_MESSAGE_LOG");
    if (messageLog.empty())
        SetDesktop(std::make_unique<CQtDesktop>());
    else
        SetDesktop(
            std::make_unique<CUnattendedDesktop>(messageLog, std::make_unique<CQtDesktop>()));
    CloseWindowsOnTerminationSignals();
    app.InitInstance();
    app.ExitProcess();
}
