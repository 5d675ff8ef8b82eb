#pragma once

#include <string>

class QWidget;

// URL of the vendor's contact page, quoted by every message that sends the user to support.
std::string ContactPageURL();

// Opens `url` in the user's browser; when that fails, puts the URL on the clipboard and tells
// the user so.
void OpenURL(QWidget* owner, const std::string& url);

// Tells the user that an internal failure happened, with the code of where and a detail number.
void ShowInternalError(QWidget* owner, int code, int detail);
