#pragma once

#include "shell/tracer.h"

namespace fuzz {

// Every target that reaches the program's tracer starts it with no output: nothing on
// standard error per input, no trace file.
inline void QuietTrace() {
    tracer.OpenTrace(0, TRACE_ERROR + 1, nullptr);
}

}  // namespace fuzz
