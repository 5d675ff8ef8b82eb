#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <deque>
#include <functional>
#include <string>

namespace test {

// Plays the user's part in modal dialogs and menus while the code under test runs their loops.
// Each step waits until a visible top-level widget of its type satisfies its condition, then
// acts on it once; steps are played in order.
//
// Actions run inside the loop of the code under test and must not wait themselves: press
// buttons with ClickLater(), which lets the dialog's own handler run after the action returned.
// When a step is not reached within a generous bound, the script gives up: it records the step
// and closes every dialog and menu, so that a broken build fails instead of hanging.
class ModalScript {
public:
    ModalScript() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    // Acts on the first visible `T` for which `ready` holds.
    template <typename T>
    ModalScript& When(std::string name, std::function<bool(T&)> ready,
                      std::function<void(T&)> act) {
        steps_.push_back({std::move(name), [ready = std::move(ready), act = std::move(act)] {
                              for (QWidget* widget : QApplication::topLevelWidgets()) {
                                  T* target = qobject_cast<T*>(widget);
                                  if (target && target->isVisible() && ready(*target)) {
                                      act(*target);
                                      return true;
                                  }
                              }
                              return false;
                          }});
        return *this;
    }

    // Acts on the first visible `T` as soon as there is one.
    template <typename T>
    ModalScript& On(std::string name, std::function<void(T&)> act) {
        return When<T>(
            std::move(name), [](T&) { return true; }, std::move(act));
    }

    bool Done() const { return steps_.empty() && failedStep_.empty(); }
    // The step that was never reached, or "".
    std::string Pending() const { return steps_.empty() ? failedStep_ : steps_.front().name; }

private:
    struct Step {
        std::string name;
        std::function<bool()> tryRun;
    };

    void Poll() {
        if (busy_ || steps_.empty())
            return;
        busy_ = true;
        const auto now = std::chrono::steady_clock::now();
        if (steps_.front().tryRun()) {
            steps_.pop_front();
            lastProgress_ = now;
        } else if (now - lastProgress_ > std::chrono::seconds(90)) {
            failedStep_ = steps_.front().name;
            steps_.clear();
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->isVisible())
                    widget->close();
            }
        }
        busy_ = false;
    }

    QTimer timer_;
    std::deque<Step> steps_;
    std::string failedStep_;
    bool busy_ = false;
    std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
};

// Presses `button` once the current event has been handled.
inline void ClickLater(QAbstractButton* button) {
    QTimer::singleShot(0, button, [button] { button->click(); });
}

}  // namespace test
