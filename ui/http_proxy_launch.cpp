#include "ui/http_proxy_launch.h"

#include "shell/tracer.h"

bool RunWithHttpProxy(QWidget*, const std::string&, const std::string&) {
    // The browser launch with a per-process HTTP proxy is not part of this build.
    Trace(TRACE_ERROR, "HTTP proxy launch is not available");
    return false;
}
