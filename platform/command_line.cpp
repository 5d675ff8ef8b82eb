/*
 * Converts between command-line text and argument lists. SplitFrom is the one parser behind both
 * split functions; SplitCommandLine first takes off the program name by a simpler rule and passes
 * on the offset where it stopped. JoinArguments goes the other way through Quoted, whose quoting
 * must match SplitFrom's rules, or the text would not split back into the same arguments.
 */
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
                    // Three backslashes and a quote give one backslash and a literal quote. With
                    // an even count the quote is left for the next round, where it is treated as a
                    // plain quote.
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
        // An empty pair of quotes still gives an argument, and an unclosed quote runs to the end
        // of the text.
        arguments.push_back(argument);
    }
}

std::string Quoted(const std::string& argument) {
    // An empty argument needs quotes or it would vanish. Backslashes alone need none, as they are
    // literal unless a quote follows.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string text = "\"";
    // Held back until the next character shows whether they must be doubled.
    size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote is escaped by one more.
        text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, '\\');  // the closing quote must stay a quote
    return text + "\"";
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
    // Text right after the closing quote still belongs to the program: "a b"c gives a bc.
    while (i < size && !IsBlank(commandLine[i]))
        program += commandLine[i++];
    // Pushed even when empty, so the result has at least one element.
    arguments.push_back(program);
    SplitFrom(commandLine, i, arguments);
    return arguments;
}

std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> arguments;
    SplitFrom(text, 0, arguments);
    return arguments;
}

std::string JoinArguments(const std::vector<std::string>& arguments) {
    std::string text;
    // Empty text marks the first round reliably, because Quoted turns even an empty argument into
    // two quotes.
    for (const std::string& argument : arguments)
        text += (text.empty() ? "" : " ") + Quoted(argument);
    return text;
}

}  // namespace platform
