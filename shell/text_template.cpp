/*
 * Copies the template in one pass from left to right, and text inserted from `value` is never
 * scanned again, so a '%' inside it stays as it is.
 */
#include "shell/text_template.h"

std::string FillTemplate(std::string_view text, std::string_view value) {
    std::string out;
    out.reserve(text.size() + value.size());
    bool filled = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            // Tested before "%s", so "%%s" gives a literal "%s" and leaves the value for a later
            // one.
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (text[i + 1] == 's' && !filled) {
                out += value;
                filled = true;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}
