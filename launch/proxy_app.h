#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The proxy object: applies an HTTP proxy to one process that has been started suspended, so
// that only that process uses it. Found by its class and interface identifiers in a small
// in-process class registry, as the browser launch expects.

inline constexpr char kProxyAppClassId[] = "{0DB66BA8-5E1F-4963-93D1-E1D6B78FE9A2}";
inline constexpr char kProxyAppInterfaceId[] = "{9692BE2F-EB8F-49D9-A11C-C24C1EF734D5}";

// Result codes in the 32-bit form the callers trace.
inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kResultNotImplemented = static_cast<int32_t>(0x80004001u);
inline constexpr int32_t kResultNoInterface = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t kResultClassNotRegistered = static_cast<int32_t>(0x80040154u);

class IProxyApp {
public:
    virtual ~IProxyApp() = default;
    // Gives the suspended process `processId` the HTTP proxy "address:port".
    virtual int32_t SetProcessProxy(const std::string& proxy, uint32_t processId) = 0;
};

// An object of `classId` asked for `interfaceId`; null with the failure code in `result`.
std::unique_ptr<IProxyApp> CreateProxyAppInstance(const std::string& classId,
                                                  const std::string& interfaceId, int32_t& result);
