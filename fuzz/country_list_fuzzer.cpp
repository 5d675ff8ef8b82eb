// The country database "Name:CC" a line, read from a file. The file is a memory file reached
// through /proc, so the target leaves nothing on disk.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_trace.h"
#include "verify/country_list.h"

namespace {

int file = -1;
std::string path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietTrace();
    file = ::memfd_create("ccodes.txt", MFD_CLOEXEC);
    FUZZ_CHECK(file >= 0);
    path = "/proc/self/fd/" + std::to_string(file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FUZZ_CHECK(::ftruncate(file, 0) == 0);
    FUZZ_CHECK(::pwrite(file, data, size, 0) == static_cast<ssize_t>(size));
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    CCountryList list;
    FUZZ_CHECK(list.LoadCountryList(nullptr, path));
    std::map<std::string, std::string> firstNames;  // code -> name of its first entry
    for (int i = 0; i < list.GetCount(); ++i) {
        const std::string& name = list.GetName(i);
        const std::string& code = list.GetCode(i);
        // The code is what follows the last colon of a line, the name what precedes it.
        FUZZ_CHECK(code.find(':') == std::string::npos);
        FUZZ_CHECK(name.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(code.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(fuzz::Contains(text, name + ":" + code));
        firstNames.emplace(code, name);
        FUZZ_CHECK(list.FindName(code) == firstNames[code]);
    }
    // The same bytes as a filter text: 'A','B' with no line end left inside.
    const std::string param = MakeCountryParam(std::string(text));
    FUZZ_CHECK(param.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(param.empty() || (param.front() == '\'' && param.back() == '\''));
    return 0;
}
