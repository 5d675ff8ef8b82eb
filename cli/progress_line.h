#pragma once

#include <cstdio>
#include <mutex>
#include <string>

// "checked C of T, verified V, S s".
std::string FormatProgress(int checked, int total, int verified, int elapsedSeconds);

// The search's progress on standard error and its results on standard output, from two
// threads: a live line redrawn in place when standard error is a terminal, else a plain line
// at most once a second and only when the numbers changed. Results never mix with it.
class CProgressLine {
public:
    explicit CProgressLine(bool terminal);

    void Update(int checked, int total, int verified, int elapsedSeconds);
    // Clears the live line, prints `line` on standard output and draws the live line again.
    void PrintResult(const std::string& line);
    // Replaces the live line with a last plain one holding these numbers.
    void Finish(int checked, int total, int verified, int elapsedSeconds);

private:
    void ClearLocked();

    std::mutex mutex_;
    const bool terminal_;
    bool shown_ = false;
    std::string last_;     // the numbers of the last update
    std::string printed_;  // the last plain line
    int lastSecond_ = -1;
    bool changed_ = false;
};
