#pragma once

#include <future>
#include <optional>
#include <string>

class QWidget;

// A launched program that ends at once with an error (a browser that refuses to run as root, a
// missing library) would pass unseen: its launch itself succeeded. These tell the user.
//
// EarlyExitMessage and EndedWithError are pure; TellIfEndedWithError runs on the user-interface
// thread and never waits.

// Whether a program that ended with `status` (nullopt: still running) before its launch
// settled failed: it ended with a non-zero status. Ending with 0 is a program that handed its
// work on or had nothing to do.
bool EndedWithError(std::optional<int> status);

// What the user is told about `application` that ended at once with `status` (128 + the signal
// number when a signal ended it); `asRoot` adds that browsers refuse to run as root.
std::string EarlyExitMessage(const std::string& application, int status, bool asRoot);

// When `ended` is ready with an error status: a trace line and a message through `owner` (none
// without an owner). True when it told. A program still running is left alone.
bool TellIfEndedWithError(QWidget* owner, const std::string& application,
                          const std::shared_future<int>& ended);
