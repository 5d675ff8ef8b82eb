#pragma once

#include <chrono>
#include <string>

class QWidget;

// The newest published version, read from "ver.txt" on the vendor's web site and offered to the
// user when its build number is greater than ours.

// Longest time the whole fetch of the version file may take. The check runs on the
// user-interface thread before the main window is shown, so a vendor site that does not answer,
// answers slowly or sends an endless file delays the window by at most this much (plus about a
// second until the transfer notices); the read then fails with CURLE_OPERATION_TIMEDOUT.
inline constexpr std::chrono::milliseconds kVersionCheckTimeLimit{10000};

// Who started a check: the start of the main window, or the user on purpose. Only a user who
// asked hears that the check failed; at start a failure is traced and nothing else, since a
// vendor site that is down or blocked says nothing about the user's protection.
enum class VersionCheckAsker { Startup, User };

// Fetches and parses the version file and, for a newer build, asks the user over `parent`
// whether to open the download page. True when the check ran to its end or is switched off
// (setting CheckNewVersions 0); false on a failed read (with an error box only when `asker` is
// the user) or a malformed file (without one). `limit` bounds the fetch.
//
// User-interface thread only.
bool CheckVersion(QWidget* parent, VersionCheckAsker asker = VersionCheckAsker::Startup,
                  std::chrono::milliseconds limit = kVersionCheckTimeLimit);

// The running program's version as the window, `--version` and the packages show it:
// "4.6.51.2", plain numbers that sort as versions do.
std::string ProductVersionText();

// Splits the version file into its five fields. Each field is the text up to its line feed,
// carriage returns included; whatever follows the fifth line feed is ignored. The features and
// the bugfixes come out in list form: one "  - item\n" per non-empty item between "|". False
// when a line feed is missing.
bool ParseVerTXT(const std::string& text, std::string& version, std::string& date,
                 std::string& features, std::string& bugfixes, std::string& info);
