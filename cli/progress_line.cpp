/*
 * Shows search progress on stderr and results on stdout, with one mutex keeping the two from
 * interleaving. A terminal gets a single line redrawn in place, while a log gets whole lines, at
 * most one for each elapsed second and only after the counts changed.
 */
#include "cli/progress_line.h"

#include "shell/string_format.h"

std::string FormatProgress(int checked, int total, int verified, int elapsedSeconds) {
    return StringPrintf("checked %d of %d, verified %d, %d s", checked, total, verified,
                        elapsedSeconds);
}

CProgressLine::CProgressLine(bool terminal) : terminal_(terminal) {}

// The caller must hold mutex_, which is not taken again here.
void CProgressLine::ClearLocked() {
    if (terminal_ && shown_) {
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
}

void CProgressLine::Update(int checked, int total, int verified, int elapsedSeconds) {
    std::lock_guard lock(mutex_);
    const std::string text = FormatProgress(checked, total, verified, elapsedSeconds);
    // The elapsed time alone is no news for a log.
    const std::string numbers = FormatProgress(checked, total, verified, 0);
    if (terminal_) {
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        shown_ = true;
    } else {
        // Sticky, so a change held back by the one-second limit is not lost: if second 3 was
        // already printed when checked goes from 5 to 6, the line appears at second 4 even with no
        // further change.
        changed_ |= numbers != last_;
        const bool started = total > 0 || checked > 0;
        if (started && changed_ && elapsedSeconds != lastSecond_) {
            std::fprintf(stderr, "%s\n", text.c_str());
            printed_ = text;
            lastSecond_ = elapsedSeconds;
            changed_ = false;
        }
    }
    last_ = numbers;
    std::fflush(stderr);
}

void CProgressLine::PrintResult(const std::string& line) {
    std::lock_guard lock(mutex_);
    ClearLocked();  // the next Update() draws it again
    std::fflush(stderr);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void CProgressLine::Finish(int checked, int total, int verified, int elapsedSeconds) {
    std::lock_guard lock(mutex_);
    ClearLocked();
    const std::string text = FormatProgress(checked, total, verified, elapsedSeconds);
    // Skips a summary identical to the last log line. On a terminal printed_ is not set, so the
    // summary is written.
    if (text != printed_)
        std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}
