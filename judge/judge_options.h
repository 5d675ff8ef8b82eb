#pragma once

#include <QStringList>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "judge/country_names.h"
#include "judging/geo_table.h"

namespace judge {

struct ListenEndpoint {
    std::string address;     // a literal address: "127.0.2.1", "::1"
    std::uint16_t port = 0;  // 0: any free port
};

struct JudgeOptions {
    std::vector<ListenEndpoint> listen;
    std::string geoipPath;
    std::string countriesPath;  // empty: the database built into the program
    std::string guid;           // 8 hexadecimal digits, upper case
    std::string accessLogPath;  // empty: standard output
    int timeoutSeconds = 10;    // for a client to send its request head
    int maxConnections = 0;     // 0: as many as the descriptor limit leaves room for
    int maxPerAddress = 64;     // slow unfinished heads from one address
    std::string keyFilePath;    // Ed25519 private key that signs the answers; empty: unsigned
    std::string newKeyPath;     // --new-key: where to make a key, the only thing to do
};

enum class ArgumentsOutcome { kRun, kHelp, kNewKey, kError };

// Reads the command line (`arguments` starts with the program name). kHelp leaves the usage
// text in `message`, kError a line that names the bad value. kNewKey: --new-key FILE alone;
// `options.newKeyPath` names the file to make, and no server is to run.
ArgumentsOutcome ParseJudgeArguments(const QStringList& arguments, JudgeOptions& options,
                                     std::string& message);

// "127.0.2.1:8080", "[::1]:8080"; the port may be 0.
bool ParseListenEndpoint(std::string_view text, ListenEndpoint& endpoint);

// The inverse: IPv6 addresses in brackets.
std::string FormatEndpoint(std::string_view address, std::uint16_t port);

// Reads the geo table and the country names that `options` name. False with a message that
// names the file.
bool LoadJudgeTables(const JudgeOptions& options, judging::CGeoTable& geo, CCountryNames& names,
                     std::string& error);

}  // namespace judge
