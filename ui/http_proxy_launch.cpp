/*
 * Forwards the launch unchanged, adding what `socksRunner.ProxyApp()` returns at the time of the
 * call.
 */
#include "ui/http_proxy_launch.h"

#include "launch/http_launch.h"
#include "launch/socks_runner.h"

bool RunWithHttpProxy(QWidget* owner, const std::string& application, const std::string& proxy) {
    return RunWithHttpProxyLaunch(owner, application, proxy, socksRunner.ProxyApp());
}
