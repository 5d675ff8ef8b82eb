#pragma once

#include <string>

#include "cli/arguments.h"

// The --help text of `command` (kUsage: the overview).
std::string UsageText(CliCommand command);
