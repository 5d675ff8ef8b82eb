#include "platform/command_line.h"

namespace platform {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Appends the arguments of `commandLine` from offset `i` on.
void SplitFrom(const std::string& commandLine, size_t i, std::vector<std::string>& arguments) {
    const size_t size = commandLine.size();
    for (;;) {
        while (i < size && IsBlank(commandLine[i]))
            ++i;
        if (i >= size)
            break;
        std::string argument;
        bool quoted = false;
        while (i < size && (quoted || !IsBlank(commandLine[i]))) {
            if (commandLine[i] == '\\') {
                size_t backslashes = 0;
                while (i < size && commandLine[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < size && commandLine[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, '\\');
                }
            } else if (commandLine[i] == '"') {
                if (quoted && i + 1 < size && commandLine[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += commandLine[i++];
            }
        }
        arguments.push_back(argument);
    }
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> arguments;
    size_t i = 0;
    const size_t size = commandLine.size();

    // The program name knows no escapes.
    std::string program;
    if (i < size && commandLine[i] == '"') {
        const size_t close = commandLine.find('"', i + 1);
        program = commandLine.substr(
            i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
        i = close == std::string::npos ? size : close + 1;
    }
    while (i < size && !IsBlank(commandLine[i]))
        program += commandLine[i++];
    arguments.push_back(program);
    SplitFrom(commandLine, i, arguments);
    return arguments;
}

std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> arguments;
    SplitFrom(text, 0, arguments);
    return arguments;
}

}  // namespace platform
