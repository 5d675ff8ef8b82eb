#include "cli/counting_detector.h"

CCountingDetector::~CCountingDetector() {
    // No engine thread may call the hooks while the counters go away.
    StopThreads();
}
