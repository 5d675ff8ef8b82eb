#include "launch/proxy_app.h"

namespace {

class CProxyApp final : public IProxyApp {
public:
    // Suspended processes come with the browser launch; until then there is none to give a
    // proxy to.
    int32_t SetProcessProxy(const std::string&, uint32_t) override { return kResultNotImplemented; }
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
