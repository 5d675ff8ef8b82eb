/*
 * Turns the command line into JudgeOptions and then loads the lookup tables those options name.
 * ParseJudgeArguments prints nothing and does not exit: it returns an outcome, with the help or
 * error text in message. It collects values in a local object and hands them over at the end, so
 * an error leaves the caller's options unchanged. LoadJudgeTables belongs after the kRun outcome,
 * since kNewKey fills in nothing but the key path.
 */
#include "judge/judge_options.h"

#include <QCommandLineParser>
#include <charconv>
#include <fstream>
#include <sstream>

#include "judging/ip_address.h"
#include "shell/installation.h"

namespace judge {
namespace {

// The 16-bit target type sets the range: "65535" passes, "65536" is reported as out of range and
// refused. "0" is accepted, and so the port may be left to the system.
bool ParsePort(std::string_view text, std::uint16_t& port) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, port);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Works on its own copy, so guid keeps its old value when a character is refused; "00ab12cd" is
// stored as "00AB12CD".
bool NormalizeGuid(std::string text, std::string& guid) {
    if (text.size() != 8)
        return false;
    for (char& c : text) {
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    guid = text;
    return true;
}

std::string Quoted(const QString& value) {
    return "'" + value.toStdString() + "'";
}

}  // namespace

bool ParseListenEndpoint(std::string_view text, ListenEndpoint& endpoint) {
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080", and the brackets come off next.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view address = text.substr(0, colon);
    const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
    if (bracketed)
        address = address.substr(1, address.size() - 2);
    const auto parsed = judging::ParseIpAddress(address);
    // An IPv6 address must be in brackets, or its last group would read as the port; zones are
    // not for listening sockets.
    if (!parsed || parsed->v6 != bracketed || address.find('%') != std::string_view::npos)
        return false;
    std::uint16_t port = 0;
    if (!ParsePort(text.substr(colon + 1), port))
        return false;
    endpoint.address = std::string(address);
    endpoint.port = port;
    return true;
}

// Writes what ParseListenEndpoint reads: "::1" and 8080 become "[::1]:8080", while an address
// without a colon gets no brackets.
std::string FormatEndpoint(std::string_view address, std::uint16_t port) {
    const std::string host = address.find(':') == std::string_view::npos
                                 ? std::string(address)
                                 : "[" + std::string(address) + "]";
    return host + ":" + std::to_string(port);
}

ArgumentsOutcome ParseJudgeArguments(const QStringList& arguments, JudgeOptions& options,
                                     std::string& message) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Answers GET /showip.php?sk=TOKEN with the caller's address, country and anonymity, and\n"
        "TOKEN echoed. A request header that names an address other than the caller's makes\n"
        "the caller not anonymous, unless it is an ordinary one (Host, User-Agent, Accept*,\n"
        "Connection, Cache-Control, ...); of Forwarded only for= counts.");
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption listen(
        "listen",
        "Address and port to listen on, e.g. 127.0.2.1:8080 or [::1]:8080 (port 0: any "
        "free port). Repeatable.",
        "ADDRESS:PORT");
    const QCommandLineOption geoip(
        "geoip", "IPv4 country ranges, lines \"low,high,CC\" (e.g. /usr/share/tor/geoip).", "FILE");
    const QCommandLineOption countries(
        "countries", "Country names, lines \"Name:CC\" (default: the program's own database).",
        "FILE");
    const QCommandLineOption guid(
        "guid",
        QString("The 8 hexadecimal digits that start every reply line (default %1).")
            .arg(kValidationGuid),
        "HEX8");
    const QCommandLineOption accessLog("access-log",
                                       "Append one line per request here (default: standard "
                                       "output).",
                                       "FILE");
    const QCommandLineOption timeout(
        "timeout", "Seconds a client has to send its request (default 10).", "SECONDS");
    const QCommandLineOption maxConnections(
        "max-connections",
        "Connections open at once (default: as many as the descriptor limit leaves room for, "
        "which the judge raises to its hard limit). When all are in use, the oldest client "
        "that has not finished its request is closed to make room.",
        "N");
    const QCommandLineOption maxPerAddress(
        "max-per-address",
        "Requests from one address that may be unfinished after a second (default 64); one "
        "more gets a 503. Requests that arrive at once never count.",
        "N");
    const QCommandLineOption keyFile(
        "key-file",
        "Sign every answer line that carries a token with this Ed25519 private key (PEM, "
        "PKCS#8, unencrypted; a regular file of the judge's user that no one else may read "
        "or write). Clients pin the public key that --new-key printed.",
        "FILE");
    const QCommandLineOption newKey(
        "new-key",
        "Make a new Ed25519 key pair, write the private key to FILE (mode 0600; an existing "
        "file is never replaced), print the public key as one line of base64 and exit.",
        "FILE");
    // An option has to be in this list to be recognised; parse() fails on one that is not.
    parser.addOptions({listen, geoip, countries, guid, accessLog, timeout, maxConnections,
                       maxPerAddress, keyFile, newKey});

    // parse() reports failure to the caller, where process() would print and end the program. It
    // takes the first element of arguments as the program name and skips it.
    if (!parser.parse(arguments)) {
        message = parser.errorText().toStdString();
        return ArgumentsOutcome::kError;
    }
    // Help comes before the checks for required options, so --help works by itself.
    if (parser.isSet(help)) {
        message = parser.helpText().toStdString();
        return ArgumentsOutcome::kHelp;
    }
    if (!parser.positionalArguments().isEmpty()) {
        message = "unexpected argument " + Quoted(parser.positionalArguments().front());
        return ArgumentsOutcome::kError;
    }
    if (parser.isSet(newKey)) {
        // Making a key is a step of its own: a server option beside it would be ignored.
        if (parser.optionNames().size() != 1) {
            message = "--new-key FILE takes no other option";
            return ArgumentsOutcome::kError;
        }
        if (parser.value(newKey).isEmpty()) {
            message = "bad --new-key value '': a file name is needed";
            return ArgumentsOutcome::kError;
        }
        // Starting from fresh options keeps values from an earlier call out of the result.
        options = JudgeOptions{};
        options.newKeyPath = parser.value(newKey).toStdString();
        return ArgumentsOutcome::kNewKey;
    }

    JudgeOptions parsed;
    // Each --listen adds an endpoint, in the order given. The other options are read with value(),
    // which returns the last occurrence when one is repeated.
    for (const QString& value : parser.values(listen)) {
        ListenEndpoint endpoint;
        if (!ParseListenEndpoint(value.toStdString(), endpoint)) {
            message = "bad --listen value " + Quoted(value) +
                      ": expected ADDRESS:PORT, e.g. 127.0.2.1:8080 or [::1]:8080";
            return ArgumentsOutcome::kError;
        }
        parsed.listen.push_back(endpoint);
    }
    if (parsed.listen.empty()) {
        message = "--listen ADDRESS:PORT is required";
        return ArgumentsOutcome::kError;
    }
    parsed.geoipPath = parser.value(geoip).toStdString();
    // value() is empty for an option that was not given, so this test covers both a missing
    // --geoip and an empty file name.
    if (parsed.geoipPath.empty()) {
        message = "--geoip FILE is required";
        return ArgumentsOutcome::kError;
    }
    parsed.countriesPath = parser.value(countries).toStdString();
    // An empty path later selects the built-in database, so an empty name given explicitly must be
    // refused here or it would quietly do the same.
    if (parser.isSet(countries) && parsed.countriesPath.empty()) {
        message = "bad --countries value '': a file name is needed";
        return ArgumentsOutcome::kError;
    }
    parsed.guid = kValidationGuid;
    // The default is already in place; NormalizeGuid overwrites it when the option is given and
    // well formed.
    if (parser.isSet(guid) && !NormalizeGuid(parser.value(guid).toStdString(), parsed.guid)) {
        message =
            "bad --guid value " + Quoted(parser.value(guid)) + ": expected 8 hexadecimal digits";
        return ArgumentsOutcome::kError;
    }
    parsed.accessLogPath = parser.value(accessLog).toStdString();
    if (parser.isSet(accessLog) && parsed.accessLogPath.empty()) {
        message = "bad --access-log value '': a file name is needed";
        return ArgumentsOutcome::kError;
    }
    parsed.keyFilePath = parser.value(keyFile).toStdString();
    if (parser.isSet(keyFile) && parsed.keyFilePath.empty()) {
        message = "bad --key-file value '': a file name is needed";
        return ArgumentsOutcome::kError;
    }
    // Each row ties an option to its limits and, by reference, to the field of parsed that
    // receives the number. The loop below can therefore treat them alike, and parsed must outlive
    // the table.
    const struct {
        const QCommandLineOption& option;
        int low;
        int high;
        const char* unit;
        int& value;
    } numbers[] = {
        {timeout, 1, 3600, "seconds", parsed.timeoutSeconds},
        {maxConnections, 1, 1 << 20, "connections", parsed.maxConnections},
        {maxPerAddress, 1, 1 << 20, "requests", parsed.maxPerAddress},
    };
    for (const auto& number : numbers) {
        // Skipping an option that was not given leaves the default from JudgeOptions in its field.
        if (!parser.isSet(number.option))
            continue;
        bool ok = false;
        const QString text = parser.value(number.option);
        const int value = text.toInt(&ok);
        // Both limits are included: --timeout takes 1 and 3600, while 0, 3601 and "10s" get the
        // message "expected 1 to 3600 seconds". The upper limit 1 << 20 is 1048576.
        if (!ok || value < number.low || value > number.high) {
            message = "bad --" + number.option.names().front().toStdString() + " value " +
                      Quoted(text) + ": expected " + std::to_string(number.low) + " to " +
                      std::to_string(number.high) + " " + number.unit;
            return ArgumentsOutcome::kError;
        }
        number.value = value;
    }
    options = std::move(parsed);
    return ArgumentsOutcome::kRun;
}

// The range table is loaded first and stays loaded if the country names then fail, so on false the
// caller should use neither.
bool LoadJudgeTables(const JudgeOptions& options, judging::CGeoTable& geo, CCountryNames& names,
                     std::string& error) {
    if (!geo.LoadFile(options.geoipPath, error)) {
        error = "bad --geoip file: " + error;
        return false;
    }
    if (options.countriesPath.empty()) {
        // The built-in database may turn out empty without an error; NameOf then returns an empty
        // name for each code.
        names = CCountryNames::FromProgramResources();
    } else {
        std::ifstream in(options.countriesPath, std::ios::binary);
        std::ostringstream text;
        if (in)
            text << in.rdbuf();
        names = CCountryNames(text.str());
        // A file that cannot be opened leaves text empty, so unreadable files and files without a
        // usable line end in the same message. By then names has been replaced.
        if (!in || names.size() == 0) {
            error = "bad --countries file: no \"Name:CC\" lines in " + options.countriesPath;
            return false;
        }
    }
    return true;
}

}  // namespace judge
