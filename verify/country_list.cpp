/*
 * Loads a text file of "name:code" lines into a list in file order and finds names by walking it.
 * One LoadCountryList works out the path and hands over to the other, which creates a missing file
 * from the embedded resource, cuts the text into lines and gives them to AddLine. Loading only
 * appends, so a second load would add to the entries of the first. A separate helper turns a list
 * of codes into a quoted parameter.
 */
#include "verify/country_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "shell/data_paths.h"
#include "shell/embedded_files.h"
#include "shell/module_paths.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"

CCountryList countryList;

namespace {

constexpr int kCountryDatabaseResource = 148;
constexpr size_t kLineBuffer = 1000;  // a longer line reads as several
constexpr int kStreamErrorIndicator = 32;

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Blank text has to leave here, as substr throws when its start is npos.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// unique_ptr calls this only for a file that is not null, so a failed fopen needs no test here.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

bool CCountryList::LoadCountryList(QWidget* parent) {
    Trace(TRACE_INFO, "CCountryList:LoadCountryList: started");
    const std::string programDir = GetModuleDirectory();
    if (programDir.empty()) {
        Trace(TRACE_ERROR, "CCountryList:LoadCountryList: cannot obtain ccodes.txt name");
        return false;
    }
    return LoadCountryList(parent, CountryDatabasePath(programDir));
}

bool CCountryList::LoadCountryList(QWidget* parent, const std::string& path) {
    if (!PathExists(path.c_str())) {
        Trace(TRACE_INFO, "LoadCountryList: file doesn't exist %d, creating new", errno);
        std::string unused;
        if (!CRIF(kCountryDatabaseResource, "BINARY", path.c_str(), unused, true, nullptr)) {
            Trace(TRACE_ERROR, "LoadCountryList: failed to exract file from resources");
            ShowInternalError(parent, 20, 0);
            return false;
        }
    }
    Trace(TRACE_INFO, "LoadCountryList: loading country names from %s", path.c_str());
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    struct stat info {};
    // A directory opens for reading here but holds no lines: it is no country database.
    if (file && ::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        file.reset();
        // Set after the close, which may itself change errno; the trace below prints it.
        errno = EISDIR;
    }
    if (!file) {
        Trace(TRACE_ERROR, "LoadCountryList: failed to load country list (%d)", errno);
        ShowInternalError(parent, 21, 0);
        return false;
    }
    // Lines end in LF, CR LF or a lone CR; a piece longer than the line buffer counts as a line
    // of its own.
    std::string line;
    char buffer[4096];
    size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        for (size_t i = 0; i < read; ++i) {
            const char c = buffer[i];
            // CR LF ends two lines, the second one empty, which AddLine drops.
            if (c == '\n' || c == '\r') {
                AddLine(line);
                line.clear();
                continue;
            }
            line += c;
            // A line of 1500 bytes is handed on as pieces of 999 and 501, each parsed by itself.
            if (line.size() == kLineBuffer - 1) {
                AddLine(line);
                line.clear();
            }
        }
    }
    // After a read error `line` may hold a cut-off line, so it is not added; the entries read
    // before it stay.
    if (std::ferror(file.get()))
        Trace(TRACE_ERROR, "LoadCountryList: error reading countries: %d", kStreamErrorIndicator);
    else
        AddLine(line);  // the last line needs no line end
    Trace(TRACE_INFO, "LoadCountryList: finished loading country list");
    return true;
}

void CCountryList::AddLine(std::string_view raw) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#')
        return;
    Trace(TRACE_DETAIL, "LoadCountryList: country loaded: '%.*s'", static_cast<int>(line.size()),
          line.data());
    // The last colon divides the line, so a name may hold colons itself: "A:B:US" gives the name
    // "A:B" and the code "US".
    const size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) {
        Trace(TRACE_WARNING, "LoadCountryList: country without code, skipping");
        return;
    }
    entries_.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
}

std::string CCountryList::FindName(const std::string& code) const {
    for (const auto& [name, entryCode] : entries_) {
        if (entryCode == code)
            return name;
    }
    return "Unknown";
}

// An empty `param` marks the first code, the one that gets no comma before it.
std::string MakeCountryParam(const std::string& filterText) {
    std::string param;
    // Codes never hold a carriage return: a list written with CR LF still gives clean codes.
    for (const std::string& code : SplitSkippingEmpty(filterText, "\n\r"))
        param += (param.empty() ? "'" : ",'") + code + "'";
    return param;
}
