#include "launch/proxy_app.h"

#include <cerrno>

#include "platform/suspended_process.h"

namespace {

// The failure code of a system error, as HRESULT_FROM_WIN32 forms it.
int32_t ResultFromError(int error) {
    return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

constexpr int32_t kResultInvalidArgument = static_cast<int32_t>(0x80070057u);

// "address:port" with a port of 1 to 65535 and no blank anywhere.
bool IsProxyText(const std::string& proxy) {
    const size_t colon = proxy.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == proxy.size() ||
        colon + 6 < proxy.size() || proxy.find_first_of(" \t\r\n/@") != std::string::npos)
        return false;
    long port = 0;
    for (size_t at = colon + 1; at < proxy.size(); ++at) {
        if (proxy[at] < '0' || proxy[at] > '9')
            return false;
        port = port * 10 + (proxy[at] - '0');
    }
    return port >= 1 && port <= 65535;
}

class CProxyApp final : public IProxyApp {
public:
    // The process is still waiting to exec: its environment gets the proxy, which programs
    // take for their web traffic; nothing outside that one process changes.
    int32_t SetProcessProxy(const std::string& proxy, uint32_t processId) override {
        if (!IsProxyText(proxy))
            return kResultInvalidArgument;
        const std::string url = "http://" + proxy;
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
            const int error =
                platform::AddSuspendedEnvironment(static_cast<int>(processId), name, url);
            if (error != 0)
                return ResultFromError(error);
        }
        return kResultOk;
    }
};

}  // namespace

std::unique_ptr<IProxyApp> CreateProxyAppInstance(const std::string& classId,
                                                  const std::string& interfaceId, int32_t& result) {
    if (classId != kProxyAppClassId) {
        result = kResultClassNotRegistered;
        return nullptr;
    }
    if (interfaceId != kProxyAppInterfaceId) {
        result = kResultNoInterface;
        return nullptr;
    }
    result = kResultOk;
    return std::make_unique<CProxyApp>();
}
