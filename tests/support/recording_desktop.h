#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "shell/desktop.h"

namespace test {

// A desktop that records what the program shows and answers message boxes from a script.
// Installed for its lifetime; the previous desktop comes back afterwards.
class RecordingDesktop {
public:
    struct Message {
        std::string text;
        MessageIcon icon;
        MessageButtons buttons;
    };

    RecordingDesktop();
    RecordingDesktop(const RecordingDesktop&) = delete;
    RecordingDesktop& operator=(const RecordingDesktop&) = delete;
    ~RecordingDesktop();

    // Answers for the next message boxes, in order; without one a box gets its first button.
    void AnswerNext(int result) { state_->answers.push_back(result); }
    void FailOpenUrl() { state_->openUrlSucceeds = false; }

    const std::vector<Message>& messages() const { return state_->messages; }
    const std::vector<std::string>& openedUrls() const { return state_->openedUrls; }
    const std::vector<std::string>& clipboard() const { return state_->clipboard; }
    const std::vector<std::string>& raisedWindows() const { return state_->raisedWindows; }
    int busyWaits() const { return state_->busyWaits; }

    struct State {
        std::deque<int> answers;
        bool openUrlSucceeds = true;
        std::vector<Message> messages;
        std::vector<std::string> openedUrls;
        std::vector<std::string> clipboard;
        std::vector<std::string> raisedWindows;
        int busyWaits = 0;
    };

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<CDesktop> previous_;
};

}  // namespace test
