#pragma once

// The relay of a sealed launch. It stays in the user's own namespaces and is the only thing
// that reaches the network: it accepts on the listeners made inside the application's
// namespace (every TCP connection not to loopback is redirected to one of them), reads where
// each connection was going and tunnels it through the proxy (a fake address from its own
// name table as the name it stands for), and answers DNS on the namespace's DNS port from the
// same table. No registration and no hook: a connection is tunnelled as it comes.

#include <string>

#include "socksifier/common/hook_log.h"
#include "socksifier/common/hook_settings.h"
#include "socksifier/sealed/sealed_listeners.h"

namespace vss {

// How long the relay waits for the listeners before it gives up and ends.
constexpr int kSealedListenersWaitMs = 20000;

// Serves until `program` (readable once the application's first process has ended: a pidfd,
// or any other descriptor for tests) is readable and every tunnel has ended. Takes the
// listeners and `program`, and closes them.
void RunSealedRelay(SealedListeners& listeners, int program, const vs_settings& settings,
                    const vs_log_target& log);

// Forks the relay as StartRelay does (a session of its own, nobody's child in the
// application, nothing of the launcher's kept), watching this process, which becomes the
// application. It first receives the listeners on its end of a socket pair; `channel` is
// this process's end (close-on-exec), to send them with SendSealedListeners and then close.
// A launcher that ends or closes `channel` without sending them ends the relay. False with
// `error` when it could not start.
bool StartSealedRelay(int& channel, const vs_settings& settings, const vs_log_target& log,
                      std::string& error);

}  // namespace vss
