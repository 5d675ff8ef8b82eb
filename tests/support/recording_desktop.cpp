/*
 * Swaps in a desktop that logs calls instead of showing anything, and puts the old one back on
 * destruction. The installed recorder and the RecordingDesktop share one State, so answers queued
 * by the test reach the recorder and its logs are readable from the test.
 */
#include "tests/support/recording_desktop.h"

namespace test {
namespace {

class CRecorder final : public CDesktop {
public:
    explicit CRecorder(std::shared_ptr<RecordingDesktop::State> state) : state_(std::move(state)) {}

    int MessageBox(QWidget*, const std::string& text, MessageIcon icon,
                   MessageButtons buttons) override {
        state_->messages.push_back({text, icon, buttons});
        if (!state_->answers.empty()) {
            const int answer = state_->answers.front();
            state_->answers.pop_front();
            return answer;
        }
        // With no scripted answer left, a YesNo box gets IDYES and any other gets IDOK.
        return buttons == MessageButtons::YesNo ? IDYES : IDOK;
    }
    bool OpenUrl(const std::string& url) override {
        state_->openedUrls.push_back(url);
        return state_->openUrlSucceeds;
    }
    bool CopyToClipboard(QWidget*, const std::string& text) override {
        state_->clipboard.push_back(text);
        return true;
    }
    bool RaiseWindow(const std::string& title) override {
        state_->raisedWindows.push_back(title);
        return true;
    }
    void WaitBusy(std::chrono::steady_clock::time_point until) override {
        ++state_->busyWaits;
        CDesktop::WaitBusy(until);
    }

private:
    std::shared_ptr<RecordingDesktop::State> state_;
};

}  // namespace

// state_ is declared before previous_, so it already exists when the recorder copies the pointer.
// Nested instances must end in reverse order, or an older desktop would be put back too early.
RecordingDesktop::RecordingDesktop()
    : state_(std::make_shared<State>()),
      previous_(SetDesktop(std::make_unique<CRecorder>(state_))) {}

RecordingDesktop::~RecordingDesktop() {
    SetDesktop(std::move(previous_));
}

}  // namespace test
