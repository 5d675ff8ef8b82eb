// veilstrand-lab-profile: writes settings into the program's store, the way the program
// itself writes them (QSettings INI), so that quoting and escapes come out as it reads them.
//
//   XDG_CONFIG_HOME=/abs/dir veilstrand-lab-profile 'Key=Value' 'Other=GET /\r\n\r\n' ...
//
// In a value, \r, \n and \\ stand for a carriage return, a line feed and a backslash. Every
// value is written as text; the program reads numbers from text as well.
#include <cstdio>
#include <string>

#include "shell/settings.h"
#include "shell/string_format.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(
            "usage: veilstrand-lab-profile KEY=VALUE...  (writes to the [Settings] group "
            "of $XDG_CONFIG_HOME's settings file)\n",
            stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        if (equals == 0 || equals == std::string::npos) {
            std::fprintf(stderr, "veilstrand-lab-profile: not KEY=VALUE: %s\n", argv[i]);
            return 2;
        }
        const std::string key = argument.substr(0, equals);
        const std::string value = UnescapeSettingValue(argument.substr(equals + 1));
        if (!WriteProfileString(kSettingsSection, key.c_str(), value.c_str())) {
            std::fprintf(stderr, "veilstrand-lab-profile: cannot write %s to %s\n", key.c_str(),
                         SettingsFilePath().c_str());
            return 1;
        }
    }
    std::printf("%s\n", SettingsFilePath().c_str());
    return 0;
}
