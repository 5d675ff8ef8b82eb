#pragma once

#include <string>

#include "resources/embedded_resource.h"

// Writes the embedded file (`id`, `type`) of `module` (null: the program's own) to disk. With
// `useGivenPath` set, `fileName` is the complete target path and `outPath` is left alone;
// otherwise the target is `fileName` in the private temporary directory (SRGetTempFileName) and
// its path is stored in `outPath`.
//
// The bytes go to a new file beside the target that is then renamed over it, so a process still
// running from the previous copy keeps its own, and a failed write never leaves a half-written
// target. Executables and libraries are written executable. False with a trace record on
// failure.
bool CRIF(int id, const char* type, const char* fileName, std::string& outPath, bool useGivenPath,
          const CResourceModule* module);
