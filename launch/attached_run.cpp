#include "launch/attached_run.h"

#include <cstdio>
#include <cstring>

#include "launch/socks_runner.h"
#include "platform/process.h"
#include "shell/tracer.h"

int RunSocksifiedAndWait(CSocksRunner& runner, const std::string& server, int port, int version,
                         const std::string& application,
                         const std::vector<std::string>& arguments) {
    const std::string config =
        runner.GenerateXMLConfig(nullptr, server, port, version, runner.Directory());
    if (config.empty()) {
        Trace(TRACE_DETAIL, "Error generating XML config file");
        return -1;
    }
    // The launcher takes the parameters wrapped in a letter on each side, as the window's
    // command line gives them.
    std::vector<std::string> argv = {runner.LauncherPath(), "-f",       config, "-u",
                                     runner.HookPath(),     application};
    for (const std::string& argument : arguments)
        argv.push_back(argument);
    if (!arguments.empty()) {
        argv[6] = "t" + argv[6];
        argv.back() += "t";
    }
    int error = 0;
    const int status = platform::SpawnAndWait(argv, runner.Directory(), error);
    if (status < 0) {
        Trace(TRACE_ERROR, "Cannot run process %s (%d)", application.c_str(), error);
        std::fprintf(stderr, "veilstrand-cli: cannot start %s: %s\n", application.c_str(),
                     std::strerror(error));
    }
    return status;
}
