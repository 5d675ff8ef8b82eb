#include "shell/browser_location.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/executable_lookup.h"
#include "platform/run_capture.h"
#include "platform/system.h"
#include "platform/user_dirs.h"

namespace {

// xdg-settings is a shell script that asks the desktop; a stuck desktop must not stop start-up.
constexpr int kXdgSettingsTimeoutMs = 2000;
// A desktop file is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxDesktopFileSize = 1 << 20;

const char* const kBrowserNames[] = {"x-www-browser", "firefox", "firefox-esr", "chromium",
                                     "google-chrome"};

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The escapes of a desktop-file string value: \s \n \t \r and \\.
std::string UnescapeValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (const char next = value[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // Not a string escape: the Exec quoting below may still need it.
                out += '\\';
                out += next;
        }
    }
    return out;
}

// Splits an Exec value into arguments: blanks separate them, double quotes group them, and
// inside quotes a backslash protects the next character. A %-code forms no text of its own
// ("%%" stands for '%'), so an argument made only of field codes disappears.
std::vector<std::string> SplitExec(std::string_view exec) {
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    bool hasText = false;
    auto finish = [&] {
        if (inArgument && hasText)
            args.push_back(current);
        current.clear();
        inArgument = quoted = hasText = false;
    };
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            finish();
            continue;
        }
        inArgument = true;
        if (c == '"') {
            quoted = !quoted;
            hasText = true;  // "" is an empty argument, not none.
        } else if (quoted && c == '\\' && i + 1 < exec.size()) {
            current += exec[++i];
            hasText = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            if (exec[++i] == '%') {
                current += '%';
                hasText = true;
            }
        } else {
            current += c;
            hasText = true;
        }
    }
    finish();
    return args;
}

std::string ReadSmallRegularFile(const std::string& path) {
    std::error_code error;
    // Only a regular file: opening a FIFO planted there would block the UI thread.
    if (!std::filesystem::is_regular_file(path, error) ||
        std::filesystem::file_size(path, error) > kMaxDesktopFileSize || error)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The data directories in the order the XDG rules search them, most important first.
std::vector<std::string> DataDirectories() {
    std::vector<std::string> dirs{platform::DataHome()};
    std::string list = platform::GetEnv("XDG_DATA_DIRS");
    if (list.empty())
        list = "/usr/local/share:/usr/share";
    std::string_view rest = list;
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!dir.empty() && dir.front() == '/')
            dirs.emplace_back(dir);
    }
    return dirs;
}

// Full path of the executable that the desktop file `id` runs; empty when it cannot be had.
std::string ExecutableOfDesktopFile(std::string_view id) {
    if (id.empty() || id.find('/') != std::string_view::npos || id.front() == '.')
        return {};
    for (const std::string& dir : DataDirectories()) {
        const std::string contents = ReadSmallRegularFile(dir + "/applications/" + std::string(id));
        if (contents.empty())
            continue;
        // The first file found hides those of the same id in later directories.
        const std::string program = ExecProgramFromDesktopEntry(contents);
        const std::string path = program.find('/') == std::string::npos
                                     ? platform::FindInPath(program)
                                     : (program.front() == '/' ? program : std::string());
        return platform::IsExecutableFile(path) ? path : std::string();
    }
    return {};
}

std::string DefaultDesktopBrowser() {
    const std::string tool = platform::FindInPath("xdg-settings");
    if (tool.empty())
        return {};
    std::string output;
    if (!platform::RunAndCapture({tool, "get", "default-web-browser"}, kXdgSettingsTimeoutMs,
                                 output))
        return {};
    return ExecutableOfDesktopFile(Trim(output));
}

}  // namespace

std::string ExecProgramFromDesktopEntry(std::string_view contents) {
    bool inMainGroup = false;
    while (!contents.empty()) {
        const size_t end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
        line = Trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos ||
            Trim(line.substr(0, equals)) != "Exec")
            continue;
        std::vector<std::string> args = SplitExec(UnescapeValue(Trim(line.substr(equals + 1))));
        size_t program = 0;
        // "env NAME=value ... program": the browser is the program, not env.
        if (!args.empty() && (args[0] == "env" || args[0] == "/usr/bin/env")) {
            program = 1;
            while (program < args.size() && args[program].find('=') != std::string::npos)
                ++program;
            if (program < args.size() && args[program].starts_with('-'))
                return {};
        }
        return program < args.size() ? args[program] : std::string();
    }
    return {};
}

std::string GetIELocation() {
    std::string browser = DefaultDesktopBrowser();
    if (!browser.empty())
        return browser;
    for (const char* name : kBrowserNames) {
        browser = platform::FindInPath(name);
        if (!browser.empty())
            return browser;
    }
    return {};
}
