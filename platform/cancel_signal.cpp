#include "platform/cancel_signal.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

CCancelSignal::CCancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CCancelSignal::Raise() {
    raised_.store(true);
    // The counter only needs to be non-zero; repeated raises add up harmlessly.
    const uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CCancelSignal::Lower() {
    raised_.store(false);
    uint64_t count = 0;
    while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
