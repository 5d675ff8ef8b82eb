// Stands in for SocksCap's launcher in tests: started as `launcher -S <id>`, it reads the
// request record from the section "Sc32Share.<id>", writes what it found into the directory
// FAKE_SOCKSCAP_OUT (record.bin, id.txt, cwd.txt), runs the application of the record and sets
// the event "Sc32Share.<id>_E". With FAKE_SOCKSCAP_SILENT set it never sets the event.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/named_section.h"

namespace {

constexpr std::size_t kRecordSize = 4096;

void WriteOut(const std::string& dir, const char* name, const std::string& contents) {
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::app) << contents;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "-S") != 0)
        return 2;
    const char* out = std::getenv("FAKE_SOCKSCAP_OUT");
    const std::string dir = out ? out : ".";
    const std::string section = std::string("Sc32Share.") + argv[2];
    std::vector<char> record(kRecordSize);
    if (platform::ReadNamedSection(section, record.data(), record.size()) != 0)
        return 3;
    WriteOut(dir, "record.bin", std::string(record.begin(), record.end()));
    WriteOut(dir, "id.txt", std::string(argv[2]) + "\n");
    WriteOut(dir, "cwd.txt", std::filesystem::current_path().string() + "\n");
    if (std::getenv("FAKE_SOCKSCAP_SILENT"))
        return 0;
    // The application text: a quoted path from offset 44.
    if (record[0] != 2 || record[1] != '%' || record[10] != ',' || record[44] != '"')
        return 4;
    const std::string quoted(record.data() + 44);
    const std::string application = quoted.substr(1, quoted.size() - 2);
    std::string command = "'";
    for (char c : application)
        command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
    if (std::system(command.c_str()) != 0)
        return 5;
    return platform::CNamedEvent::Set(section + "_E") == 0 ? 0 : 6;
}
