#pragma once

#include <string>
#include <vector>

namespace platform {

// Splits a command line into arguments as the launcher's side expects it: blanks and tabs
// separate arguments outside double quotes; 2n backslashes before a quote give n backslashes
// and the quote opens or closes a quoted part, 2n+1 give n backslashes and a literal quote;
// inside quotes "" is one literal quote; other backslashes are literal. The first argument
// (the program) is taken up to its closing quote, or up to the first blank when unquoted,
// without any backslash rule.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The arguments of `text` by the same rules, without a program name in front: "" gives an
// empty argument, blanks alone give none.
std::vector<std::string> SplitArguments(const std::string& text);

// `arguments` as text that SplitArguments gives back unchanged: plain ones as they are, others
// in double quotes with the backslash rules above; an empty one as "".
std::string JoinArguments(const std::vector<std::string>& arguments);

}  // namespace platform
