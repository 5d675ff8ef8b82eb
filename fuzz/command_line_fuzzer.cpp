// The command-line split the launcher's arguments go through, and its inverse.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Whatever a text splits into, joined and split again, comes back unchanged.
    const std::vector<std::string> arguments = platform::SplitArguments(text);
    FUZZ_CHECK(platform::SplitArguments(platform::JoinArguments(arguments)) == arguments);
    for (const std::string& argument : arguments)
        FUZZ_CHECK(argument.size() <= text.size());

    const std::vector<std::string> line = platform::SplitCommandLine(text);
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line[0].size() <= text.size());

    // Any list of arguments (NUL-separated in the input, blanks and quotes in them) survives
    // the round trip; so does a plain program name in front of them.
    std::vector<std::string> list;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
        list.push_back(text.substr(start, nul - start));
    list.push_back(text.substr(start));
    FUZZ_CHECK(platform::SplitArguments(platform::JoinArguments(list)) == list);
    if (!list[0].empty() && list[0].find_first_of(" \t\"") == std::string::npos)
        FUZZ_CHECK(platform::SplitCommandLine(platform::JoinArguments(list)) == list);
    return 0;
}
