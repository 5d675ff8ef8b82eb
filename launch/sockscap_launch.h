#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class QWidget;

// Starting a program through an installed SocksCap instead of our own socksifier: the proxy is
// written into SocksCap's own settings store, a request record goes into a named shared section
// for SocksCap's launcher, and the launcher, started with "-S" and the request identifier,
// signals a named event once it has taken the request.
//
// SocksCap's settings store is the INI file `$XDG_CONFIG_HOME/PLACEHOLDER AnEngine/AnEngine32.conf`
// (groups Connections, Protocol, AppProfiles, Installation); SocksCap creates it, we only write
// into groups that exist. User-interface thread only.

inline constexpr std::size_t kSocksCapSectionSize = 4096;
inline constexpr std::chrono::milliseconds kSocksCapWait{0x100000};

// The request record for `application` from the process `processId`, the section's full size.
// False when the record does not fit into the section.
bool BuildSocksCapRequest(uint32_t processId, const std::string& application,
                          std::vector<uint8_t>& record);
// "%X" of `seconds`: the request identifier.
std::string SocksCapRequestId(int64_t seconds);
// Path of SocksCap's settings store.
std::string SocksCapSettingsPath();

// Writes server, port and version into SocksCap's settings; false (traced) at the first value
// that cannot be written.
bool PropagateSettings(const std::string& server, int port, int version);

// Starts `application` through SocksCap (the parameters are not passed on this path). True when
// the launcher started and confirmed the request; otherwise false after telling the user
// through `owner`.
bool RunSocksifiedSC(const std::string& server, int port, int version,
                     const std::string& application, const std::string& parameters, QWidget* owner);

// For tests: how long RunSocksifiedSC waits for the launcher (kSocksCapWait unless set).
void SetSocksCapWaitForTesting(std::chrono::milliseconds wait);
