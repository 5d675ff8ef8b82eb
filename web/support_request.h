#pragma once

#include <string>

class QWidget;

// Sends a support request to the vendor: an HTML form posted to "/support_ticket.php" on the
// vendor's web site, and one message box over the parent window with the outcome.
//
// User-interface thread only; Submit() blocks for the whole exchange, at most
// kSupportRequestTimeLimitMs.
class CSupportRequestImpl {
public:
    // Longest time one submission may take, from the connect to the server's last byte; a
    // server that never answers is reported with the error box and CURLE_OPERATION_TIMEDOUT.
    static constexpr long kSupportRequestTimeLimitMs = 30000;

    CSupportRequestImpl() = default;
    virtual ~CSupportRequestImpl() = default;

    // Posts the fields; an empty name or referral is sent as "unknown". Tells the user whether
    // the server accepted the request (any status below 300) or why it failed; true when it
    // accepted it.
    bool Submit(QWidget* parent, const std::string& name, const std::string& email,
                const std::string& browser, const std::string& details,
                const std::string& referral);
};

// The code of the running system: -1 on Linux (the other codes name Windows versions).
int GetOsType();

// The code for a Windows version, platform id 2 being the NT family: 1 for NT 4, 2 for 5.0,
// 5 for 5.1, 6 for 5.2, -1 for anything else.
int OsTypeForVersion(int major, int minor, int platform);

// The browser entries of the support form, in the order it lists them: the browsers people run
// on Linux today, then the answers that name none.
inline constexpr const char* kSupportBrowsers[] = {
    "Firefox",        "Firefox ESR", "Chromium", "Google Chrome",  "Brave",
    "Microsoft Edge", "Vivaldi",     "Opera",    "GNOME Web",      "Falkon",
    "Konqueror",      "LibreWolf",   "Unknown",  "Not Applicable", "Not Listed Above",
};

// The code of a browser entry of the support form: 10 to 21 for today's browsers in the form's
// order; 1 to 9 for the entries of earlier forms, which the vendor's server still reads
// ("Firefox 1.0.7", the Internet Explorer versions 5.0 to 6.0 SP2, "Mozilla 1.7.12"); 0 for
// "Unknown" and "Not Applicable", -2 for "Not Listed Above", -1 for any other text.
int BrowserCode(const std::string& browser);

// `text` as a value of an application/x-www-form-urlencoded body: letters, digits and "*-._"
// stay, a space becomes "+", every other byte "%XX". So "&", "=", "+" and "%" in a field
// cannot start another field.
std::string EncodeFormField(const std::string& text);

// The form body, fields in the order the vendor's form expects them.
std::string BuildSupportForm(const std::string& name, const std::string& email, int osType,
                             int browserCode, const std::string& details,
                             const std::string& referral);
