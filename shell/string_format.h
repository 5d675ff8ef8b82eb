#pragma once

#include <cstdarg>
#include <string>
#include <vector>

// printf into a std::string, for status texts built from the program's own formats.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringPrintfV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The program's string `id` (resources/string_table.h) used as a printf format. The formats
// come from that table alone, never from settings or the network.
std::string FormatResourceString(int id, ...);

// The pieces of `text` between any of the `separators`, empty pieces skipped.
std::vector<std::string> SplitSkippingEmpty(const std::string& text, const char* separators);

// The lines of a list-valued setting (URLs, country codes, programs): split at line feeds, a
// carriage return at the end of a line dropped (a list pasted with CR LF), empty lines skipped.
std::vector<std::string> SplitSettingLines(const std::string& text);

// Values as one line: backslash, CR, LF and tab as \\, \r, \n, \t. Unescape reads that form
// back; a backslash before any other character stays as it is.
std::string EscapeSettingValue(const std::string& value);
std::string UnescapeSettingValue(const std::string& text);
