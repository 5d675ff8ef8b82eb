#pragma once

#include <functional>
#include <mutex>

#include "engine/socks_detector.h"
#include "ui/qt_message_pump.h"

// The discovery engine of one proxy selection dialog. It counts the candidates known and
// checked for the dialog's progress text, and passes the button hooks on to the dialog.
//
// The dialog owns it until its modal run ends; then the run flow posts it to the background
// deleter, so the engine may outlive the dialog and be destroyed on another thread. The dialog
// detaches itself before giving the engine away.
//
// Threading: AddToTotal() and CountChecked() come from engine threads, Progress() from the
// user-interface thread; the counters are guarded by a lock of their own. EnableAccept(),
// EnableNextProxy(), SetButtonHooks() and Detach() belong to the user-interface thread.
class CSelectingProxyEngine final : public SocksDetector {
public:
    CSelectingProxyEngine();
    ~CSelectingProxyEngine() override;

    void SetButtonHooks(std::function<void(bool)> enableAccept,
                        std::function<void(bool)> enableNextProxy);
    // Drops the button hooks: the dialog is going away.
    void Detach();

    void EnableAccept(bool enable) override;
    void EnableNextProxy(bool enable) override;
    void AddToTotal(int count) override;
    void CountChecked() override;

    struct Counters {
        int checked = 0;
        int total = 0;
    };
    Counters Progress() const;

private:
    mutable std::mutex countersLock_;
    Counters counters_;
    std::function<void(bool)> enableAccept_;
    std::function<void(bool)> enableNextProxy_;
    // Engine threads wake it until they have ended; it lives as long as the engine.
    CQtMessagePump pump_;
};
