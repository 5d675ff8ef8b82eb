/*
 * Turns typed text into numbers with two degrees of strictness. ParseDialogInt accepts a text only
 * when the whole of it is one integer, while IsValidPortList cuts its text at commas and hands
 * each piece to LeadingNumber, which ignores whatever follows the digits. Both bound their running
 * 64-bit value, so long input cannot overflow it.
 */
#include "shell/number_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace {

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Leading digits of `text` from `pos` on, after white space and a sign; saturates far beyond the
// port range so that long runs of digits cannot overflow.
int64_t LeadingNumber(const std::string& text, size_t pos) {
    while (pos < text.size() && IsSpace(text[pos]))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    int64_t value = 0;
    // The cap of 2^40 is applied at each digit, so the next multiplication by ten still fits in 64
    // bits.
    for (; pos < text.size() && IsDigit(text[pos]); ++pos)
        value = std::min<int64_t>(value * 10 + (text[pos] - '0'), INT64_C(1) << 40);
    return negative ? -value : value;
}

}  // namespace

bool ParseDialogInt(const std::string& text, int& value) {
    size_t pos = 0;
    while (pos < text.size() && IsSpace(text[pos]))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    const size_t digits = pos;
    int64_t number = 0;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
        number = number * 10 + (text[pos] - '0');
        // 2147483648 itself passes here because it is valid after a minus sign; without one, the
        // range check below rejects it.
        if (number > INT64_C(2147483648))
            return false;
    }
    if (pos == digits)
        return false;
    while (pos < text.size() && IsSpace(text[pos]))
        ++pos;
    if (pos != text.size())
        return false;
    if (negative)
        number = -number;
    if (number > INT32_MAX || number < INT32_MIN)
        return false;
    value = static_cast<int>(number);
    return true;
}

bool IsValidPortList(const std::string& text) {
    bool any = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            const int64_t port = LeadingNumber(text.substr(start, end - start), 0);
            if (port < 1 || port > 65535)
                return false;
            any = true;
        }
        // After the last piece `end` is the text's size, so `start` moves past it and the loop
        // ends.
        start = end + 1;
    }
    return any;
}
