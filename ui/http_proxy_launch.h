#pragma once

#include <string>

class QWidget;

// Starts the web browser `application` with the HTTP proxy `proxy` ("address:port") applied to
// that one process. True when the browser was started with its proxy. Tells the user through
// `owner`, when there is one, why it failed.
bool RunWithHttpProxy(QWidget* owner, const std::string& application, const std::string& proxy);
