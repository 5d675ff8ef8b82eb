/*
 * Builds formatted texts, splits lists and converts values to and from a one-line form. The printf
 * variants all end in StringPrintfV, and SplitSettingLines refines the pieces that
 * SplitSkippingEmpty returns. EscapeSettingValue and UnescapeSettingValue are inverses: any value
 * that is escaped and then unescaped comes back unchanged.
 */
#include "shell/string_format.h"

#include <cstdio>

#include "resources/string_table.h"

std::string StringPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = StringPrintfV(format, args);
    va_end(args);
    return text;
}

std::string StringPrintfV(const char* format, va_list args) {
    // The first vsnprintf only measures and uses up `args`, so the second pass needs its own copy.
    // A formatting error gives a negative length and thus an empty text.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string FormatResourceString(int id, ...) {
    va_list args;
    va_start(args, id);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The compiler cannot check a format looked up at run time, so callers must pass arguments
    // that match the conversions in the string `id`.
    std::string text = StringPrintfV(GetResourceString(id), args);
#pragma GCC diagnostic pop
    va_end(args);
    return text;
}

std::vector<std::string> SplitSkippingEmpty(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        // Each character of `separators` separates by itself; with ";," the text "a;,b" gives "a"
        // and "b".
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> SplitSettingLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string& line : SplitSkippingEmpty(text, "\n")) {
        // back() is valid because the pieces are never empty; a line holding only a carriage
        // return becomes empty here and is skipped below.
        if (line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    return lines;
}

std::string EscapeSettingValue(const std::string& value) {
    std::string text;
    for (const char c : value) {
        switch (c) {
            case '\\':
                text += "\\\\";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                text += c;
        }
    }
    return text;
}

std::string UnescapeSettingValue(const std::string& text) {
    std::string value;
    for (size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // The length 4 leaves out the terminator, so the '\0' standing for a missing next
        // character is not found and a final backslash is kept.
        const char* escaped = std::char_traits<char>::find("\\rnt", 4, next);
        if (text[i] != '\\' || escaped == nullptr) {
            value += text[i];
            continue;
        }
        value += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
        // Skips the second character of the pair, so an escaped backslash followed by n yields a
        // backslash and an n, not a line feed.
        ++i;
    }
    return value;
}
