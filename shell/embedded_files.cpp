#include "shell/embedded_files.h"

// Placeholder until the implementation lands.
bool CRIF(int, const char*, const char*, std::string&, bool, const CResourceModule*) { return false; }
