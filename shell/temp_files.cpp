#include "shell/temp_files.h"

// Placeholder until the implementation lands.
bool SRGetTempFileName(const char*, std::string&) { return false; }
bool DeleteTree(const char*) { return false; }
