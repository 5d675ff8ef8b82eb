/*
 * Turns "Name:CODE" text into a map from code to name and answers lookups from it. The constructor
 * does all the parsing, and FromProgramResources hands it the bytes of the matching embedded
 * resource, so both sources follow the same rules. Lookups just read the map.
 */
#include "judge/country_names.h"

#include <algorithm>
#include <cstring>

#include "judge/http_request.h"
#include "resources/embedded_resource.h"

namespace judge {
namespace {

constexpr int kCountryDatabaseId = 148;
constexpr char kCountryDatabaseType[] = "BINARY";

}  // namespace

CCountryNames::CCountryNames(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, lf - start);
        start = lf + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // The last colon is the separator, so a name may hold colons itself: "A:B:XY" gives the
        // code "XY" and, once the loop below drops the colon, the name "AB".
        const std::size_t colon = line.rfind(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view code = TrimBlanks(line.substr(colon + 1));
        if (code.empty() || names_.find(code) != names_.end())
            continue;
        std::string name;
        for (const char c : line.substr(0, colon)) {
            if (c != ':' && c != '\r' && c != '\n')
                name += c;
        }
        names_.emplace(std::string(code), std::string(TrimBlanks(name)));
    }
}

CCountryNames CCountryNames::FromProgramResources() {
    for (const EmbeddedResource& resource : ProgramResources().resources) {
        // Id and type must both match. The type is compared as text, since equal strings may sit
        // at different pointers.
        if (resource.id == kCountryDatabaseId &&
            std::strcmp(resource.type, kCountryDatabaseType) == 0) {
            return CCountryNames(
                std::string_view(reinterpret_cast<const char*>(resource.data), resource.size));
        }
    }
    return CCountryNames();
}

std::string CCountryNames::NameOf(std::string_view code) const {
    const auto found = names_.find(code);
    return found == names_.end() ? std::string() : found->second;
}

}  // namespace judge
