#include "resources/string_table.h"

namespace {

struct Entry {
    int id;
    const char* text;
};

constexpr Entry kStrings[] = {
    {IDS_ALREADY_RUNNING, "Application is already running."},
    {IDS_NO_MANUAL_PROXY, "Please supply proxy server IP address in Settings dialog."},
    {IDS_RUN_ERROR, "Error running executable, please contact technical support (%s)."},
    {IDS_NO_BROWSER_LOCATION,
     "Cannot determine web browser executable file location. Please specify path to "
     "web browser exe file through 'Options' dialog box or use 'Launch Other...' "
     "button."},
    {IDS_NO_URL, "Please supply at least one URL."},
    {IDS_SERVICES_UNAVAILABLE,
     "Anonymization services could be temporarily unavailable, or a firewall on this "
     "computer blocks the program's outgoing connections (Error: %d). If a firewall filters "
     "outgoing connections, allow this program's TCP connections to the proxy ports (1080, or "
     "the port a proxy names) and to the judges (ports 80 and 443); the firewall can stay on. "
     "Please contact technical support (%s) if this problem persists."},
    {IDS_OPEN_URL_FAILED,
     "An error occured while opening the %s.\nPlease start your web browser and open "
     "it manually.\n\nURL text is already in clipboard for your convenience."},
    {IDS_NO_COUNTRY, "Please select at least one country from the list."},
    {IDS_RESET_LIST_POSITION, "Reset proxy listing position to first item?"},
    {IDS_INVALID_SOCKS_PROXY, "Please supply valid SOCKS proxy server."},
    {IDS_BROWSER_PATH_UNVERIFIED,
     "Cannot verify supplied web browser executable path, please make sure it is "
     "valid.\nProceed anyway?"},
    {IDS_INTERNAL_ERROR,
     "Internal error %d : %d. Please contact technical support and supply this error "
     "numbers (%s)."},
    {IDS_CANNOT_RUN_PROCESS, "Cannot run process %s (%d). Please contact technical support (%s)."},
    {IDS_NO_PROXY_FOUND, "No usable proxy was found."},
    {IDS_OS_NOT_SUPPORTED,
     "Your operating system is not compatible with this software. Unfortunately, "
     "systems prior to Windows NT (Windows 95, 98 and Millenium) are not supported, "
     "please switch to another operating system (e.g. Windows 2000 or Windows XP) and "
     "try again."},
    {IDS_CANNOT_LOAD_URLS, "Error: cannot load proxy list URLs."},
    {IDS_LOADING_URLS, "Loading proxy URLs..."},
    {IDS_TRYING_NEXT_PROXY, "Trying next proxy..."},
    {IDS_PROXY_DETECTED, "Proxy detected (%s : %d, %s, country: %s). Proceed?"},
    {IDS_PROCEED_WITH_PREVIOUS,
     "Do you want to proceed with previously used proxy server %s : %d (%s) from: %s?"},
    {IDS_CHECKING_PROXY, "Checking %s : %d ..."},
    {IDS_MANUAL_MODE_CONFIRM, "Manual mode: start application using %s : %d as SOCKS%d proxy?"},
    {IDS_INVALID_EMAIL,
     "Please supply valid e-mail address, otherwise we won't be able to respond to "
     "your request properly."},
    {IDS_NO_REQUEST_DETAILS, "Please supply request details."},
    {IDS_REQUEST_SUBMITTED,
     "Your request has been submitted successfully, technical support team will "
     "contact you soon. Thank you!"},
    {IDS_REQUEST_FAILED,
     "Failed to submit your request (HTTP status: %d). Please submit ticket manually "
     "using %s, sorry for inconvenience."},
    {IDS_PRODUCT_SLOGAN, "%s: hide your real IP and enjoy complete anonymity and privacy."},
    {IDS_VENDOR_NOTICE, "Copyright (c) %s - All rights reserved."},
    {IDS_FIREWALL_PORTS,
     "Allow %s (the program file %s) and the anonymized application (the web browser, or the "
     "program started with 'Launch Other') outgoing TCP connections to the proxy servers' "
     "ports (1080, or the port a proxy names) and to the judges that check them (ports 80 "
     "and 443)."},
    {IDS_PROXY_SETTINGS_FAILED,
     "Failed to initialize proxy settings for the web browser (Error: %d). Please "
     "contact technical support (%s)."},
    {IDS_INVALID_PORT_LIST,
     "List of port numbers is invalid. Please enter comma-separated list of numbers "
     "(e.g. 80,1080). Port number range is 1-65535."},
    {IDS_OPTIONS_CAPTION, "Options"},
    {IDS_NO_LIST_SOURCE,
     "At least one proxy list source must be specified. Please select either "
     "vendor-provided or custom option."},
    {IDS_QUESTION_PLACEHOLDER, "Type Your Question Here"},
    {IDS_INITIALIZING, "initializing..."},
    {IDS_PROGRESS_COUNT, "%d of %d"},
    {IDS_COUNTRY_NAME_COLUMN, "Country Name"},
    {IDS_CODE_COLUMN, "Code"},
    {IDS_LAUNCHER_REFUSED, "The program %s was not started:\n%s"},
    {IDS_NUMERIC_SOCKS_PROXY,
     "Please supply the SOCKS proxy server's numeric IP address (such as 203.0.113.7 or "
     "2001:db8::7); a host name cannot be used."},
    {IDS_SETTINGS_NOT_SAVED,
     "The settings cannot be saved to %s: %s. What was stored before is kept; changes are not."},
    {IDS_TEMP_DIR_TAKEN,
     "The temporary folder %s cannot be used: it is %s owned by %s (uid %u), not a private "
     "folder of yours, and no private folder could be made in its place: %s."},
};

}  // namespace

const char* GetResourceString(int id) {
    for (const Entry& entry : kStrings) {
        if (entry.id == id)
            return entry.text;
    }
    return "";
}
