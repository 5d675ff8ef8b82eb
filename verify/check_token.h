#pragma once

#include <string>

// A fresh token for one check: 128 bits from the system's random source as 32 lowercase hex
// digits. It travels as the `sk` value of the validation request, and the validation service
// echoes it after its answer line, so a reply prepared in advance (or replayed) by a proxy
// cannot pass. Empty when the system has no random source to give, which makes the check fail.
std::string NewCheckToken();
