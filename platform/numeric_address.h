#pragma once

#include <string>

namespace platform {

// Whether `text` is an IPv4 address in dotted-quad form or an IPv6 address (no brackets, no
// zone): what the socksifier takes as its proxy. Host names are not.
bool IsNumericAddress(const std::string& text);

}  // namespace platform
