#pragma once

#include <string>
#include <string_view>
#include <vector>

// The judges and public proxy lists a new profile starts with, carried in the program as the
// reviewable text file resources/public_sources.txt:
//
//   # comment
//   [judges]
//   https://judge.example/get?sk=%s        one URL a line
//   [lists]
//   socks5 https://lists.example/s5.txt    "PROTOCOL URL", or a URL alone
//
// Lines outside a section, and blank lines, are ignored.
struct PublicSources {
    std::vector<std::string> judges;
    std::vector<std::string> lists;  // each line as written ("socks5 https://...")
};

PublicSources ParsePublicSources(std::string_view text);

// The sources built into this program.
const PublicSources& BuiltInPublicSources();
