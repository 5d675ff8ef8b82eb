#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace platform {

// The read side of an exec-status pipe. A child that is handed the write end (see SpawnExtras)
// writes why it gave up before exec; the end is close-on-exec in the child, so end of file
// without a word means the program was started. Not thread-safe; one child per report.
class CExecReport {
public:
    enum class Verdict {
        kStarted,  // end of file without a word: the program was exec'd
        kRefused,  // the child wrote why it did not start the program
        kPending,  // neither within the wait
    };

    // Creates the pipe, both ends close-on-exec. False with `error` (an errno value).
    bool Open(int& error);

    // The end the child writes to, to be passed under its own number; -1 once closed.
    int ChildEnd() const { return childEnd_.get(); }
    // Our copy of the child's end must be closed after the start, or end of file never comes.
    void CloseChildEnd() { childEnd_.reset(); }

    // Waits at most `timeoutMs` for the child's verdict (CloseChildEnd first). With kRefused,
    // `text` holds what it wrote (the first 4 KiB, without the trailing line break), and it
    // may also come with kPending when the child wrote and then stalled.
    Verdict Wait(int timeoutMs, std::string& text);

private:
    UniqueFd readEnd_;
    UniqueFd childEnd_;
    std::string text_;
    bool ended_ = false;
};

}  // namespace platform
