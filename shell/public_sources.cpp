/*
 * Splits the embedded source text into judge and list lines and keeps the parsed result for the
 * life of the process. BuiltInPublicSources finds the resource by id and type and passes its bytes
 * to ParsePublicSources, which goes line by line with a pointer to the vector that the current
 * section fills.
 */
#include "shell/public_sources.h"

#include <cstring>

#include "resources/embedded_resource.h"

namespace {

constexpr int kPublicSourcesResource = 150;

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

PublicSources ParsePublicSources(std::string_view text) {
    PublicSources sources;
    std::vector<std::string>* section = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        // An unknown section header resets the pointer, so the lines under it are dropped instead
        // of joining the section before it.
        if (line == "[judges]")
            section = &sources.judges;
        else if (line == "[lists]")
            section = &sources.lists;
        else if (line.front() == '[')
            section = nullptr;
        else if (section)
            section->emplace_back(line);
    }
    return sources;
}

const PublicSources& BuiltInPublicSources() {
    // Parsed on the first call only; without a matching resource both vectors stay empty.
    static const PublicSources sources = [] {
        for (const EmbeddedResource& resource : ProgramResources().resources) {
            if (resource.id == kPublicSourcesResource && std::strcmp(resource.type, "TEXT") == 0)
                return ParsePublicSources(std::string_view(
                    reinterpret_cast<const char*>(resource.data), resource.size));
        }
        return PublicSources{};
    }();
    return sources;
}
