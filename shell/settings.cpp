/*
 * Reads and writes single settings in an INI file and remembers the first write that failed. Reads
 * go through StoredValue and writes through Store; both use the thread's batch store when there is
 * one and otherwise open a store for that call. A write outside a batch is synced at once, a batch
 * when its outermost object is destroyed, and NoteWrite then checks the outcome. The failure
 * record is shared by all threads under a mutex, whereas the batch state is separate for each
 * thread.
 */
#include "shell/settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/unique_fd.h"
#include "platform/user_dirs.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "shell/string_format.h"

namespace {

QString KeyPath(const char* section, const char* key) {
    return QString::fromUtf8(section) + QLatin1Char('/') + QString::fromUtf8(key);
}

QSettings OpenStore() {
    return QSettings(QString::fromStdString(SettingsFilePath()), QSettings::IniFormat);
}

// The store of the thread's SettingsBatch, and whether it holds changes for the file.
thread_local std::unique_ptr<QSettings> batchStore;
thread_local bool batchChanged = false;

// Whether the store already holds what writing `value` (null: removing the key) would leave.
bool Holds(const QSettings& store, const QString& key, const QVariant* value) {
    // A stored text "5" equals the integer 5 here, because both are compared as text; without
    // that, rewriting an unchanged number would mark the batch as changed.
    const QVariant held = store.value(key);
    if (value == nullptr)
        return !held.isValid();
    // The INI file gives every plain value back as text; a value not yet written to it keeps
    // the type it was given.
    if (held.typeId() == QMetaType::QString)
        return held.toString() == value->toString();
    return held.typeId() == value->typeId() && held == *value;
}

// The file's bytes: what a rewrite of it needs at least.
std::string FileBytes(const std::string& path) {
    std::string bytes;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[4096];
    ssize_t count = 0;
    while (fd && (count = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(count));
    return bytes;
}

// Returns 0 or an errno value. A short write continues from where it stopped, and a write of zero
// bytes counts as EIO so that the loop cannot spin forever.
int WriteAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return count < 0 ? errno : EIO;
        done += static_cast<size_t>(count);
    }
    // Some file systems report a full disk or an I/O error only when the data is flushed.
    return ::fsync(fd) == 0 ? 0 : errno;
}

// QSettings reports only "access error". The reason is learned from the same kind of write it
// makes: its folder, then a new file beside the settings file with (at least a block of) that
// file's bytes, flushed to the disk and removed again. 0 when that write works.
int LearnWriteError(const std::string& file) {
    const std::filesystem::path path(file);
    std::error_code folderError;
    std::filesystem::create_directories(path.parent_path(), folderError);
    if (folderError)
        return folderError.value();
    struct stat info {};
    // A file that does not exist yet is no error: only the probe below then decides.
    if (::stat(file.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return EISDIR;
        // The probe is a new file beside this one, so it would succeed even if the existing file
        // were read-only; that has to be asked separately.
        if (::access(file.c_str(), W_OK) != 0)
            return errno;
    }
    std::string bytes = FileBytes(file);
    // Only ever grows the data: 300 bytes become 4096, while 10000 stay 10000.
    bytes.resize(std::max<size_t>(bytes.size(), 4096), '\n');
    std::string probe = file + ".XXXXXX";
    // mkostemp replaces the X's inside `probe` itself, which is why the unlink below removes the
    // right file.
    platform::UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    int error = WriteAll(fd.get(), bytes);
    // Closed by hand, since close can report a write error too; release() keeps the destructor
    // from closing the descriptor again. An earlier error takes precedence.
    if (::close(fd.release()) != 0 && error == 0)
        error = errno;
    ::unlink(probe.c_str());
    return error;
}

std::mutex failureMutex;
std::optional<SettingsWriteFailure> firstFailure;

// Keeps the first failure until it is taken: what one message tells.
bool NoteWrite(const QSettings& store) {
    if (store.status() == QSettings::NoError)
        return true;
    // Held during the probe as well, so threads failing together run it once and the others find
    // the record already filled.
    const std::lock_guard lock(failureMutex);
    if (!firstFailure) {
        const std::string path = store.fileName().toStdString();
        firstFailure = SettingsWriteFailure{path, LearnWriteError(path)};
    }
    return false;
}

// Writes (null: removes) one value: at once, or as part of the thread's batch.
bool Store(const char* section, const char* key, const QVariant* value) {
    const QString path = KeyPath(section, key);
    if (batchStore) {
        // Inside a batch nothing is known yet about the file, so true means only that the value
        // was accepted; a failure shows up when the batch ends.
        if (!Holds(*batchStore, path, value)) {
            value ? batchStore->setValue(path, *value) : batchStore->remove(path);
            batchChanged = true;
        }
        return true;
    }
    QSettings store = OpenStore();
    value ? store.setValue(path, *value) : store.remove(path);
    // status() reflects a failed write only after the sync, so this has to come before NoteWrite.
    store.sync();
    return NoteWrite(store);
}

std::optional<QVariant> StoredValue(const char* section, const char* key) {
    const QString path = KeyPath(section, key);
    QVariant value = batchStore ? batchStore->value(path) : OpenStore().value(path);
    if (!value.isValid())
        return std::nullopt;
    return value;
}

}  // namespace

std::string SettingsFilePath() {
    return platform::ConfigHome() + "/" + kCompanyKey + "/" + kSettingsApplicationName + ".conf";
}

int GetProfileInt(const char* section, const char* key, int defaultValue) {
    const std::optional<QVariant> value = StoredValue(section, key);
    // A list such as "1,2" is not a number, so it yields the default, as do text and values
    // outside 32 bits.
    if (!value || value->typeId() == QMetaType::QStringList)
        return defaultValue;
    bool ok = false;
    const int number = value->toString().trimmed().toInt(&ok, 10);
    return ok ? number : defaultValue;
}

std::string GetProfileString(const char* section, const char* key, const char* defaultValue) {
    const std::optional<QVariant> value = StoredValue(section, key);
    if (!value)
        return defaultValue ? defaultValue : "";
    // An unquoted comma in a hand-edited file makes QSettings read a list.
    if (value->typeId() == QMetaType::QStringList)
        return value->toStringList().join(QLatin1Char(',')).toStdString();
    return value->toString().toStdString();
}

bool WriteProfileInt(const char* section, const char* key, int value) {
    const QVariant number(value);
    return Store(section, key, &number);
}

bool WriteProfileString(const char* section, const char* key, const char* value) {
    if (value == nullptr)
        return Store(section, key, nullptr);
    const QVariant text(QString::fromUtf8(value));
    return Store(section, key, &text);
}

std::string GetSettingString(const char* key, const char* defaultValue) {
    return GetProfileString(kSettingsSection, key, defaultValue);
}

void EnsureProfileInt(bool reset, const char* key, int defaultValue) {
    // A stored value that does not read as an integer comes back as the default, so the write
    // below replaces it in the file.
    const int value = reset ? defaultValue : GetProfileInt(kSettingsSection, key, defaultValue);
    WriteProfileInt(kSettingsSection, key, value);
}

void EnsureProfileString(bool reset, const char* key, const char* defaultValue) {
    const std::string value =
        reset ? std::string(defaultValue) : GetProfileString(kSettingsSection, key, defaultValue);
    WriteProfileString(kSettingsSection, key, value.c_str());
}

void EnsureProfileString(bool reset, const char* key, std::string (*defaultValue)()) {
    // Presence is tested apart from the value, so a key stored with an empty text counts as stored
    // and `defaultValue` is not called.
    const bool stored = !reset && StoredValue(kSettingsSection, key).has_value();
    const std::string value = stored ? GetSettingString(key, "") : defaultValue();
    WriteProfileString(kSettingsSection, key, value.c_str());
}

// Only the outermost batch creates the store, and only it will flush. The store is thread-local,
// so a batch must be destroyed on the thread that made it.
SettingsBatch::SettingsBatch() : outermost_(!batchStore) {
    if (outermost_) {
        batchStore = std::make_unique<QSettings>(QString::fromStdString(SettingsFilePath()),
                                                 QSettings::IniFormat);
        batchChanged = false;
    }
}

SettingsBatch::~SettingsBatch() {
    if (!outermost_)
        return;
    // Moved out first, so the thread is out of batch mode before the sync, and later calls open
    // their own store again.
    const std::unique_ptr<QSettings> store = std::move(batchStore);
    if (std::exchange(batchChanged, false)) {
        store->sync();
        NoteWrite(*store);
    }
}

std::optional<SettingsWriteFailure> TakeSettingsWriteFailure() {
    const std::lock_guard lock(failureMutex);
    // Reading and clearing happen under one lock, so each recorded failure is handed to one caller
    // only.
    return std::exchange(firstFailure, std::nullopt);
}

std::string SettingsWriteFailureText(const SettingsWriteFailure& failure) {
    const char* reason =
        failure.error != 0 ? std::strerror(failure.error) : "the file could not be written";
    return FormatResourceString(IDS_SETTINGS_NOT_SAVED, failure.path.c_str(), reason);
}

bool ReportSettingsWriteFailure(QWidget* owner) {
    // The record is taken before the box opens, so the mutex is not held while the user reads it.
    const std::optional<SettingsWriteFailure> failure = TakeSettingsWriteFailure();
    if (failure)
        ShowMessage(owner, SettingsWriteFailureText(*failure), MessageIcon::Warning);
    return failure.has_value();
}
