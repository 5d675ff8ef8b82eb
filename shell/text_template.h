#pragma once

#include <string>
#include <string_view>

// Fills a template taken from the settings (a request or URL with one "%s"): the first "%s"
// becomes `value` and "%%" becomes "%"; every other '%' stays as written. Templates are never
// handed to printf, so no setting can make the program read arguments it was not given.
std::string FillTemplate(std::string_view text, std::string_view value);
