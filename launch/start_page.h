#pragma once

#include <string>
#include <string_view>

// The browser's first page. The shipped start page names a host that does not exist, so a
// working proxy would greet the user with an error: such a page gives way to a judge's page,
// which shows the address the web sees. Pure functions, any thread.

// Whether `host` is a name reserved for examples and tests, that never resolves on the web
// (".example", ".invalid", ".test", ".localhost" and example.com/.net/.org with their
// subdomains). Case is ignored.
bool IsPlaceholderHost(std::string_view host);

// The page a browser opens to show its visitor's address, taken from the judges of
// `validationUrls` (one URL a line, "%s" where a check's token goes, '#' lines skipped): the
// first HTTPS judge, else the first plain-HTTP one, whose host is not a placeholder, "%s"
// dropped. "" when no judge fits.
std::string JudgeStartPage(std::string_view validationUrls);

// `appCmdLine` (the browser's parameters) with every http(s) URL of a placeholder host replaced
// by JudgeStartPage(validationUrls), or left out when no judge fits; other arguments as they
// are. The result splits with platform::SplitArguments.
std::string StartPageParameters(const std::string& appCmdLine, std::string_view validationUrls);
