#pragma once

#include <curl/curl.h>

// The one curl share handle of the judge requests: it shares TLS sessions only, so that a
// check resumes the session an earlier check (or the probe) made with the same judge, on any
// thread, instead of a full handshake through a slow proxy. Cookies, DNS and connections are
// not shared: every check is another proxy.
//
// curl takes a lock of the share for each kind of data it touches (one mutex per
// curl_lock_data, never held across a transfer, taken only inside curl calls), so handles on
// different threads may use it at once.
//
// Threading: any thread. The share lives until the process ends (thread-local easy handles
// may still be attached to it when static objects are destroyed); null if curl refused it, and
// then fetches simply do not resume sessions.

namespace judges {

CURLSH* TlsSessionShare();

}  // namespace judges
