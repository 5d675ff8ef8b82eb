#include "shell/browser_location.h"

// Placeholder until the implementation lands.
std::string GetIELocation() { return {}; }
