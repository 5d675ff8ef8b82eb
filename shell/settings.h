#pragma once

#include <optional>
#include <string>

class QWidget;

// The per-user settings store: an INI file read and written through QSettings,
// "$XDG_CONFIG_HOME/Veilstrand Anonymizer/veilstrand.conf". Every call opens the store, touches
// one value and closes it again; there is no cache and no lock of ours, so a value written on
// one thread is seen by the next read on any other. A SettingsBatch (below) is the one
// exception: it lets one thread make many changes with a single rewrite of the file.

inline constexpr const char kSettingsSection[] = "Settings";

// Full path of the settings file, from the environment at the time of the call.
std::string SettingsFilePath();

// A missing value, or one that is not a decimal 32-bit integer, yields `defaultValue`.
int GetProfileInt(const char* section, const char* key, int defaultValue);
// A missing value yields `defaultValue`; a null default yields "".
std::string GetProfileString(const char* section, const char* key, const char* defaultValue);
// True when the value reached the file (or, inside a SettingsBatch, was taken for it).
bool WriteProfileInt(const char* section, const char* key, int value);
// A null `value` deletes the key.
bool WriteProfileString(const char* section, const char* key, const char* value);

// GetProfileString() on the "Settings" section.
std::string GetSettingString(const char* key, const char* defaultValue);

// With `reset` set, writes the default; otherwise reads the key with that default and writes
// the result back, so that a missing key is created.
void EnsureProfileInt(bool reset, const char* key, int defaultValue);
void EnsureProfileString(bool reset, const char* key, const char* defaultValue);
// The same with a default that is costly to work out: it is asked for only when it is written.
void EnsureProfileString(bool reset, const char* key, std::string (*defaultValue)());

// While one lives, the calls above made on its thread share one open store: a write that
// leaves a value as it was is dropped, and the file is rewritten once, when the batch ends and
// only if something changed; a failure is noted then, for TakeSettingsWriteFailure(). Reads on
// the thread see the batch's values at once; so do reads on other threads, which share
// QSettings' copy of the file (any call there may also carry the batch's changes to the file
// early). A batch inside another adds to the outer one.
class SettingsBatch {
public:
    SettingsBatch();
    SettingsBatch(const SettingsBatch&) = delete;
    SettingsBatch& operator=(const SettingsBatch&) = delete;
    ~SettingsBatch();

private:
    bool outermost_;
};

// A write that did not reach the settings file: the file, and the reason as an errno value
// (0 when it could not be learned). The file keeps what it held. QSettings keeps the value
// pending in this process, where reads see it, until a later write to the file succeeds.
struct SettingsWriteFailure {
    std::string path;
    int error = 0;
};

// The first failed write since the last call, if any; the record starts anew.
std::optional<SettingsWriteFailure> TakeSettingsWriteFailure();

// "The settings cannot be saved to <file>: <reason>. ..." on one line.
std::string SettingsWriteFailureText(const SettingsWriteFailure& failure);

// Tells the user once (a warning box) when a write since the last TakeSettingsWriteFailure()
// failed, with the file and the reason; whether it did.
bool ReportSettingsWriteFailure(QWidget* owner);
