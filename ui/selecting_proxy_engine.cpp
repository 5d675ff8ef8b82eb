#include "ui/selecting_proxy_engine.h"

CSelectingProxyEngine::CSelectingProxyEngine() {
    SetMessagePump(&pump_);
}

CSelectingProxyEngine::~CSelectingProxyEngine() {
    // No engine thread may call a hook or the pump while our members go away, and the base's
    // own clean-up must not wake a pump that is already gone.
    StopThreads();
    SetMessagePump(nullptr);
}

void CSelectingProxyEngine::SetButtonHooks(std::function<void(bool)> enableAccept,
                                           std::function<void(bool)> enableNextProxy) {
    enableAccept_ = std::move(enableAccept);
    enableNextProxy_ = std::move(enableNextProxy);
}

void CSelectingProxyEngine::Detach() {
    enableAccept_ = nullptr;
    enableNextProxy_ = nullptr;
}

void CSelectingProxyEngine::EnableAccept(bool enable) {
    if (enableAccept_)
        enableAccept_(enable);
}

void CSelectingProxyEngine::EnableNextProxy(bool enable) {
    if (enableNextProxy_)
        enableNextProxy_(enable);
}

void CSelectingProxyEngine::AddToTotal(int count) {
    std::lock_guard lock(countersLock_);
    counters_.total += count;
}

void CSelectingProxyEngine::CountChecked() {
    std::lock_guard lock(countersLock_);
    ++counters_.checked;
    // Candidates can be taken before their list was counted; the text never shows more
    // checked than known.
    if (counters_.total < counters_.checked)
        counters_.total = counters_.checked;
}

CSelectingProxyEngine::Counters CSelectingProxyEngine::Progress() const {
    std::lock_guard lock(countersLock_);
    return counters_;
}
