/*
 * Polls the future of a launched program once and, if it already holds a non-zero status, traces
 * that and builds the text for the user. The decision and the wording are kept apart from the
 * polling and the message box, so both work from a plain status.
 */
#include "launch/early_exit.h"

#include <unistd.h>

#include <chrono>

#include "shell/desktop.h"
#include "shell/string_format.h"
#include "shell/tracer.h"

bool EndedWithError(std::optional<int> status) {
    return status.has_value() && *status != 0;
}

// Status 139 reads as signal 11, while 128 itself still counts as an exit status because the test
// is strict.
std::string EarlyExitMessage(const std::string& application, int status, bool asRoot) {
    // SpawnDetached reports a signal as 128 + its number, as a shell does.
    const std::string how = status > 128 ? StringPrintf("was ended by signal %d", status - 128)
                                         : StringPrintf("ended with exit status %d", status);
    std::string text = StringPrintf(
        "The program %s %s right after it started, so nothing runs through the proxy. Started "
        "from a terminal, it says why.",
        application.c_str(), how.c_str());
    if (asRoot)
        text +=
            "\n\nThis program runs as root (the system administrator). Web browsers such as "
            "Chromium refuse to run as root: start this program as your everyday user instead.";
    return text;
}

bool TellIfEndedWithError(QWidget* owner, const std::string& application,
                          const std::shared_future<int>& ended) {
    // Waiting on a future without shared state is undefined, so valid() comes first. The zero
    // timeout makes this a poll.
    if (!ended.valid() || ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    // A shared_future keeps its value, so other holders can still read the status.
    const int status = ended.get();
    if (!EndedWithError(status))
        return false;
    Trace(TRACE_ERROR, "Run: %s ended at once with status %d", application.c_str(), status);
    if (owner)
        ShowMessage(owner, EarlyExitMessage(application, status, ::geteuid() == 0),
                    MessageIcon::Error);
    return true;
}
