#pragma once

// The relay: the part of vss that stays beside the application and makes its proxied
// connections in one event loop (see relay_protocol.h). It serves until the application's
// first process has ended and the last connection through it has closed; processes of the
// application that live on afterwards make their connects inside the call again.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "socksifier/common/hook_log.h"
#include "socksifier/common/hook_settings.h"

namespace vss {

struct RelayListeners {
    std::string name;  // the control socket's abstract name
    int control = -1;
    int tcp4 = -1;  // 127.0.0.1
    int tcp6 = -1;  // ::1, when the machine has IPv6
    uint16_t port4 = 0;
    uint16_t port6 = 0;
};

// Opens the listeners under a fresh random name. False, with nothing left open, when it
// cannot, or when this machine does not let us ask the kernel who owns a connecting socket
// (the relay carries only our user's); the application then goes without the relay.
bool OpenRelayListeners(RelayListeners& listeners, std::string& error);
void CloseRelayListeners(RelayListeners& listeners);

// Writes the relay into the settings the hook reads.
void AdvertiseRelay(const RelayListeners& listeners, vs_settings& settings);

// Serves until `program` (a descriptor that turns readable when the application's first
// process has ended: a pidfd, or any other for tests) is readable and every tunnel has ended.
// Takes the listeners and `program`, and closes them.
void RunRelay(RelayListeners& listeners, int program, const vs_settings& settings,
              const vs_log_target& log);

// Starts the relay in a process of its own, in a session of its own (terminal signals are the
// application's), that serves until this process, the application after exec, has ended.
// This process keeps none of the listeners. False with `error` when it could not start.
bool StartRelay(RelayListeners& listeners, const vs_settings& settings, const vs_log_target& log,
                std::string& error);

}  // namespace vss
