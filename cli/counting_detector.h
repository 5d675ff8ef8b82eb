#pragma once

#include <atomic>

#include "engine/socks_detector.h"

// The discovery engine with the numbers the progress line shows, counted from the engine's
// threads and read from any other.
class CCountingDetector : public SocksDetector {
public:
    ~CCountingDetector() override;

    void AddToTotal(int count) override { total_.fetch_add(count); }
    void CountChecked() override { checked_.fetch_add(1); }

    int Total() const { return total_.load(); }
    int Checked() const { return checked_.load(); }

private:
    std::atomic<int> total_{0};
    std::atomic<int> checked_{0};
};
