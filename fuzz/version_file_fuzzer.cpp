// The version file from the vendor's site: five lines, two of them "|"-separated lists.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_trace.h"
#include "web/version_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietTrace();
    return 0;
}

namespace {

// "  - item\n" lines only, each item a non-empty piece of `line`.
void CheckListForm(const std::string& list, const std::string& line) {
    size_t at = 0;
    while (at < list.size()) {
        FUZZ_CHECK(list.compare(at, 4, "  - ") == 0);
        const size_t end = list.find('\n', at);
        FUZZ_CHECK(end != std::string::npos && end > at + 4);
        FUZZ_CHECK(fuzz::Contains(line, list.substr(at + 4, end - at - 4)));
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string fields[5];
    const bool parsed = ParseVerTXT(text, fields[0], fields[1], fields[2], fields[3], fields[4]);
    size_t lineFeeds = 0;
    for (const char c : text)
        lineFeeds += c == '\n';
    FUZZ_CHECK(parsed == (lineFeeds >= 5));
    if (!parsed)
        return 0;
    // The lines in order; the list lines come out reshaped, the others as they are.
    std::string lines[5];
    size_t start = 0;
    for (std::string& line : lines) {
        const size_t end = text.find('\n', start);
        line = text.substr(start, end - start);
        start = end + 1;
    }
    FUZZ_CHECK(fields[0] == lines[0] && fields[1] == lines[1] && fields[4] == lines[4]);
    CheckListForm(fields[2], lines[2]);
    CheckListForm(fields[3], lines[3]);
    return 0;
}
