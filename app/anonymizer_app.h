#pragma once

#include "shell/deferred_deleter.h"

// The application object: runs the start-up sequence, the main window, and the shutdown.
// One instance, made in main() before anything else.
class CAnonymizerApp {
public:
    CAnonymizerApp() = default;
    CAnonymizerApp(const CAnonymizerApp&) = delete;
    CAnonymizerApp& operator=(const CAnonymizerApp&) = delete;

    // The start-up sequence, the main window run modally, and the orderly close. Always returns
    // false: the program ends when it returns.
    bool InitInstance();

    // Opens the documentation page on the vendor's web site.
    static void WinHelp();

    // Exit status for the process: 0 after a normal close or a refused second instance,
    // non-zero when start-up failed.
    int ExitCode() const { return exitCode_; }

    // Closes the trace file and ends the process at once with ExitCode(), without waiting for
    // objects still queued for background deletion.
    [[noreturn]] void ExitProcess();

private:
    bool Fail();

    CDeferredDeleter deleter_;
    int exitCode_ = 0;
};
