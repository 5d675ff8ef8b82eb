#pragma once

#include <map>
#include <string>
#include <string_view>

namespace judge {

// Country names by code, from the program's country database:
//
//   # comment
//   Virgin Islands, U.S.:VI\r\n        name, then the code after the line's last colon
//
// The first name given for a code wins. Names lose any ':' (the reply line uses colons as
// separators), CR and LF.
class CCountryNames {
public:
    CCountryNames() = default;
    explicit CCountryNames(std::string_view text);

    // The database built into the program; empty when it is missing.
    static CCountryNames FromProgramResources();

    // Name for `code` (exact match), or empty when the code is not listed.
    std::string NameOf(std::string_view code) const;

    std::size_t size() const { return names_.size(); }

private:
    std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace judge
