// veilstrand-judge: the validation service. Answers GET /showip.php with the address and
// country it sees and whether a proxy in between gave its client away.
#include <fcntl.h>

#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "judge/judge_options.h"
#include "judge/judge_server.h"
#include "judging/answer_signature.h"

namespace {

// Exit codes: 2 for a bad command line or unreadable data, 1 when an address cannot be used.
constexpr int kExitBadArguments = 2;
constexpr int kExitCannotListen = 1;

int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "veilstrand-judge: %s\n", message.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Clients that vanish, and a closed standard output, must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    judge::JudgeOptions options;
    std::string message;
    switch (judge::ParseJudgeArguments(QCoreApplication::arguments(), options, message)) {
        case judge::ArgumentsOutcome::kHelp:
            std::fputs(message.c_str(), stdout);
            return 0;
        case judge::ArgumentsOutcome::kError:
            return Fail(kExitBadArguments, message + " (see --help)");
        case judge::ArgumentsOutcome::kNewKey: {
            std::string publicKey;
            if (!judging::CreateSigningKey(options.newKeyPath, publicKey, message))
                return Fail(kExitBadArguments, message);
            // The one line on standard output is the key to pin, for people and scripts alike.
            std::printf("%s\n", publicKey.c_str());
            return std::fflush(stdout) == 0 ? 0 : kExitBadArguments;
        }
        case judge::ArgumentsOutcome::kRun:
            break;
    }

    judging::CGeoTable geo;
    judge::CCountryNames names;
    if (!judge::LoadJudgeTables(options, geo, names, message))
        return Fail(kExitBadArguments, message);

    // Loaded before any socket is open: a judge that was meant to sign must never answer
    // unsigned.
    std::optional<judging::CSigningKey> signingKey;
    if (!options.keyFilePath.empty()) {
        signingKey = judging::LoadSigningKey(options.keyFilePath, message);
        if (!signingKey)
            return Fail(kExitBadArguments, "bad --key-file: " + message);
    }

    platform::UniqueFd accessLog;
    if (!options.accessLogPath.empty()) {
        accessLog.reset(
            ::open(options.accessLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
        if (!accessLog) {
            return Fail(kExitBadArguments, "bad --access-log value '" + options.accessLogPath +
                                               "': " + std::strerror(errno));
        }
    }
    const int descriptors = judge::RaiseDescriptorLimit();
    const judge::ConnectionLimits limits = judge::DeriveConnectionLimits(options, descriptors);
    const std::string signing =
        signingKey ? "answers signed by public key " + judging::PublicKeyBase64(*signingKey)
                   : std::string("answers not signed");
    std::fprintf(stderr,
                 "veilstrand-judge: %zu IPv4 ranges, %zu country names, GUID %s, at most %d "
                 "connections (descriptor limit %d), %d slow ones per address, %s\n",
                 geo.size(), names.size(), options.guid.c_str(), limits.total, descriptors,
                 limits.perAddress, signing.c_str());

    judge::CJudgeServer server(
        judge::JudgeTables{options.guid, geo, names, signingKey ? &*signingKey : nullptr},
        std::chrono::seconds(options.timeoutSeconds), limits,
        accessLog ? accessLog.get() : STDOUT_FILENO);
    for (const judge::ListenEndpoint& endpoint : options.listen) {
        std::string bound;
        if (!server.Listen(endpoint, bound, message)) {
            return Fail(kExitCannotListen,
                        "cannot listen on " +
                            judge::FormatEndpoint(endpoint.address, endpoint.port) + ": " +
                            message);
        }
        // Scripts and tests read the real port from this line.
        std::printf("listening on %s\n", bound.c_str());
        std::fflush(stdout);
    }
    return QCoreApplication::exec();
}
