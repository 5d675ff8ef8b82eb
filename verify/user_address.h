#pragma once

#include <string>

namespace platform {
class CCancelSignal;
}

// Asks the validation service directly, through no proxy, which address it sees for this
// computer: connects to `ContentHost`:`ContentPort` and sends the validation request with a
// fresh token, under the limits of a check (CheckTimeLimit of `NetworkTimeout`, `cancel`).
// True with `address` set from a status-1 reply that carries the token; false after a trace
// line saying why. The address is written as the service writes it, so that it compares with
// the address it reports for a proxy.
bool AskUserAddress(std::string& address, const platform::CCancelSignal* cancel);
