#pragma once

// Identifiers of the program's user-visible strings.
enum StringId : int {
    IDS_ALREADY_RUNNING = 3,
    IDS_NO_MANUAL_PROXY = 6,
    IDS_RUN_ERROR = 8,
    IDS_NO_BROWSER_LOCATION = 10,
    IDS_NO_URL = 11,
    IDS_SERVICES_UNAVAILABLE = 13,
    IDS_OPEN_URL_FAILED = 14,
    IDS_NO_COUNTRY = 16,
    IDS_RESET_LIST_POSITION = 18,
    IDS_INVALID_SOCKS_PROXY = 19,
    IDS_BROWSER_PATH_UNVERIFIED = 21,
    IDS_INTERNAL_ERROR = 23,
    IDS_CANNOT_RUN_PROCESS = 24,
    IDS_NO_PROXY_FOUND = 26,
    IDS_OS_NOT_SUPPORTED = 27,
    IDS_CANNOT_LOAD_URLS = 28,
    IDS_LOADING_URLS = 29,
    IDS_TRYING_NEXT_PROXY = 30,
    IDS_PROXY_DETECTED = 31,
    IDS_PROCEED_WITH_PREVIOUS = 32,
    IDS_CHECKING_PROXY = 33,
    IDS_MANUAL_MODE_CONFIRM = 34,
    IDS_INVALID_EMAIL = 35,
    IDS_NO_REQUEST_DETAILS = 36,
    IDS_REQUEST_SUBMITTED = 37,
    IDS_REQUEST_FAILED = 38,
    IDS_PRODUCT_SLOGAN = 44,
    IDS_VENDOR_NOTICE = 45,
    IDS_FIREWALL_PORTS = 49,
    IDS_PROXY_SETTINGS_FAILED = 50,
    IDS_INVALID_PORT_LIST = 51,
    IDS_OPTIONS_CAPTION = 52,
    IDS_NO_LIST_SOURCE = 53,
    IDS_QUESTION_PLACEHOLDER = 54,
    IDS_INITIALIZING = 56,
    IDS_PROGRESS_COUNT = 57,
    IDS_COUNTRY_NAME_COLUMN = 58,
    IDS_CODE_COLUMN = 59,
    // Ours: the launcher's refusal, and a manual proxy that is not a numeric address.
    IDS_LAUNCHER_REFUSED = 70,
    IDS_NUMERIC_SOCKS_PROXY = 71,
    // Ours: settings that cannot be saved, and a temporary folder taken by someone else.
    IDS_SETTINGS_NOT_SAVED = 72,
    IDS_TEMP_DIR_TAKEN = 73,
};

// The text of a string, or "" for an identifier the table does not hold.
const char* GetResourceString(int id);
