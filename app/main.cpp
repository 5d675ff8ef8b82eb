#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/anonymizer_app.h"
#include "app/termination_signals.h"
#include "platform/system.h"
#include "shell/installation.h"
#include "ui/app_icons.h"
#include "ui/qt_desktop.h"
#include "ui/unattended_desktop.h"
#include "web/version_check.h"

namespace {

// The desktop entry's id without ".desktop": lets the desktop match our windows to the entry
// and its icon.
constexpr const char kDesktopFileName[] = "org.veilstrand.Anonymizer";

constexpr int kExitBadUsage = 2;

constexpr const char kUsage[] =
    "Usage: veilstrand [--help | --version]\n"
    "\n"
    "Finds anonymous SOCKS proxies and starts the web browser or another program through\n"
    "the one you choose. Settings, country filter and trace log are those of\n"
    "veilstrand-cli, which does the same from a terminal.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Qt's own options (-platform NAME, -style NAME, -reverse, ...) are accepted.\n"
    "A second start brings the running window forward and ends.\n"
    "Exit status: 0 after a normal close, also on SIGTERM, SIGINT or SIGHUP and when\n"
    "another instance is already running; 2 for bad usage; 1 when start-up fails.\n";

// --help and --version answer before anything starts, so that they need no display.
bool AnswersAtOnce(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", kProductName, ProductVersionText().c_str());
            return true;
        }
    }
    return false;
}

// Qt has taken its own options out of the arguments by now; whatever is left is not ours.
bool RefusesLeftoverArguments() {
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2)
        return false;
    const std::string first = arguments.at(1).toStdString();
    const char* what = first.starts_with('-') ? "unknown option" : "unexpected argument";
    std::fprintf(stderr, "veilstrand: %s '%s'\nTry 'veilstrand --help'.\n", what, first.c_str());
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (AnswersAtOnce(argc, argv))
        return 0;
    CAnonymizerApp app;
    QApplication qtApp(argc, argv);
    if (RefusesLeftoverArguments()) {
        // Ends at once, as the program always does (CAnonymizerApp::ExitProcess).
        std::fflush(stderr);
        std::_Exit(kExitBadUsage);
    }
    QGuiApplication::setDesktopFileName(kDesktopFileName);
    // Every window without an icon of its own, message boxes and the file dialog among them.
    QApplication::setWindowIcon(ProductIcon());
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
