#pragma once

#include <string>

// Numbers typed into dialog fields, read the way the dialogs have always read them.

// Reads `text` as a decimal integer: optional white space, an optional sign, digits, optional
// white space, nothing else. False for anything else, an empty text and values beyond 32 bits.
bool ParseDialogInt(const std::string& text, int& value);

// A comma-separated list of port numbers ("80,1080,3210"). Empty pieces are skipped; each other
// piece counts as the number its leading digits spell (white space and a sign may come first; no
// digits reads as 0). Valid when at least one piece was read and every value is within 1..65535.
bool IsValidPortList(const std::string& text);
