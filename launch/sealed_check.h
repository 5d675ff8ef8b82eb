#pragma once

#include <string>

#include "launch/launch_isolation.h"

// Runs `launcher --check-sealed` and waits for its answer (bounded: a launcher that hangs is
// killed and counts as no). Its standard input and output are /dev/null; what it writes on
// standard error becomes the reason. Blocks the calling thread for as long as the check runs,
// which vss keeps to milliseconds.
SealedCheck AskLauncherForSealed(const std::string& launcher);
