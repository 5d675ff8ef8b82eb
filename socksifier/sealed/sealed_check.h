#pragma once

// Whether a sealed launch can be made here: the whole set-up tried once in a child process,
// which then ends (the caller's own namespaces are never touched).

#include <string>

namespace vss {

// Forks; the child enters the sealed namespace with mounts (their files written into
// `runDirectory` for a moment) and reports. True when it could; else false with `reason` the
// child's explanation (sealed_diagnosis.h). For a single-threaded caller: the child allocates.
bool CheckSealed(const std::string& runDirectory, std::string& reason);

}  // namespace vss
