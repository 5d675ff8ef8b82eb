/*
 * Checks whether the vendor publishes a newer build: it fetches a small text file, splits it into
 * five line-based fields, reads four numbers from the first and offers the download page when the
 * third is greater than ours. The fetch blocks the calling thread, so a helper thread keeps the
 * time and stops the transfer through the reader's cancel flag. That flag belongs to the timer,
 * which is destroyed before the reader, so the reader must let go of it first. Every failure is
 * traced; only a failed fetch that the user asked for also shows a box.
 */
#include "web/version_check.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"
#include "web/curl_reader.h"

namespace {

constexpr int kFieldCount = 5;

// Raises the reader's cancel flag when the time is up, unless the fetch ended before.
class FetchDeadline {
public:
    explicit FetchDeadline(std::chrono::milliseconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              // The wait returns the predicate's value, so false means that the time ran out with
              // the fetch still going. The predicate also covers a fetch that ends before this
              // thread starts to wait: the wait then returns at once, without needing the
              // notification.
              if (!wake_.wait_for(lock, limit, [this] { return finished_; }))
                  expired_.store(true);
          }) {}
    FetchDeadline(const FetchDeadline&) = delete;
    FetchDeadline& operator=(const FetchDeadline&) = delete;
    ~FetchDeadline() {
        {
            // Setting the value under the mutex keeps it from falling between the thread's
            // predicate test and its sleep, where the notification would be lost and the join
            // would last until the limit.
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    const std::atomic<bool>* flag() const { return &expired_; }
    bool expired() const { return expired_.load(); }

private:
    // Atomic because the timer thread writes it while the transfer polls it without the mutex;
    // finished_ is a plain bool and is touched only under mutex_.
    std::atomic<bool> expired_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::thread thread_;  // last, so that it starts after the members it uses
};

// "a|b||c" as "  - a\n  - b\n  - c\n".
std::string ListForm(const std::string& line) {
    std::string list;
    for (const std::string& item : SplitSkippingEmpty(line, "|"))
        list += "  - " + item + "\n";
    return list;
}

// Reads one "%d" at `pos`: white space, an optional sign, digits. Numbers beyond int are held
// at its limits instead of overflowing.
bool ReadNumber(const std::string& text, size_t& pos, int& out) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    // Takes one sign at most: "+-5" fails at the digit test below.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos])))
        return false;
    int64_t value = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        // Tested before the multiplication, so value stays far inside 64 bits. For "99999999999"
        // it stops growing at 9999999999, the last digit is only skipped, and the result is
        // INT_MAX.
        if (value <= INT_MAX)
            value = value * 10 + (text[pos] - '0');
    }
    value = negative ? -value : value;
    out = static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
    return true;
}

// How many of the four numbers of "%d.%d.%d.%d" `text` holds, as sscanf would count them.
int ReadVersionNumbers(const std::string& text, int (&numbers)[4]) {
    size_t pos = 0;
    int count = 0;
    while (count < 4) {
        if (count > 0) {
            // The dot must follow the digits directly, while ReadNumber allows white space after
            // it: "4. 6" counts 2, "4 .6" counts 1. Text after the fourth number is not looked at,
            // so a trailing carriage return does no harm.
            if (pos >= text.size() || text[pos] != '.')
                break;
            ++pos;
        }
        if (!ReadNumber(text, pos, numbers[count]))
            break;
        ++count;
    }
    return count;
}

}  // namespace

bool ParseVerTXT(const std::string& text, std::string& version, std::string& date,
                 std::string& features, std::string& bugfixes, std::string& info) {
    // Fields are gathered here first, so the caller's strings stay untouched when false is
    // returned.
    std::string fields[kFieldCount];
    size_t start = 0;
    for (std::string& field : fields) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false;
        field = text.substr(start, end - start);
        start = end + 1;
    }
    version = std::move(fields[0]);
    date = std::move(fields[1]);
    features = ListForm(fields[2]);
    bugfixes = ListForm(fields[3]);
    info = std::move(fields[4]);
    return true;
}

std::string ProductVersionText() {
    return StringPrintf("%d.%d.%d.%d", kVersionMajor, kVersionMinor, kVersionBuild,
                        kVersionRevision);
}

bool CheckVersion(QWidget* parent, VersionCheckAsker asker, std::chrono::milliseconds limit) {
    Trace(TRACE_INFO, "CheckVersion");
    if (GetProfileInt(kSettingsSection, "CheckNewVersions", 0) == 0) {
        Trace(TRACE_INFO, "CheckVersion: version checking disabled");
        return true;
    }

    CURLReader reader;
    if (!reader.Initialize()) {
        Trace(TRACE_ERROR, "CheckVersion: reader.Initialize () failed - %d", errno);
        return false;
    }

    Trace(TRACE_INFO, "Reading version info");
    std::string text;
    bool failed = false;
    uint32_t error = 0;
    {
        // The block ends the timer thread before any message box opens, so time the user spends
        // reading is not counted.
        FetchDeadline deadline(limit);
        reader.SetCancelFlag(deadline.flag());
        try {
            text = reader.ReadURL(VendorPageURL("/ver.txt"));
        } catch (uint32_t code) {
            // Both conditions are needed below: a transfer that fails for another reason just as
            // the time runs out keeps its own code.
            failed = true;
            // Our deadline aborted it: report it as what it is, a time-out.
            error = deadline.expired() && code == CURLE_ABORTED_BY_CALLBACK
                        ? static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT)
                        : code;
        }
        // Reached after success and after a caught error alike, while the flag still exists.
        reader.SetCancelFlag(nullptr);
    }
    if (failed) {
        Trace(TRACE_ERROR, "read URL failure - %d", static_cast<int>(error));
        if (asker == VersionCheckAsker::User)
            ShowMessage(parent,
                        FormatResourceString(IDS_SERVICES_UNAVAILABLE, static_cast<int>(error),
                                             ContactPageURL().c_str()),
                        MessageIcon::Error);
        return false;
    }

    Trace(TRACE_INFO, "Parsing version info");
    std::string version, date, features, bugfixes, info;
    if (!ParseVerTXT(text, version, date, features, bugfixes, info)) {
        Trace(TRACE_ERROR, "CheckVersion - ParseVerTXT failed");
        return false;
    }
    Trace(TRACE_INFO, "Version info: %s, %s, %s, %s, %s", version.c_str(), date.c_str(),
          features.c_str(), bugfixes.c_str(), info.c_str());

    int numbers[4] = {};
    if (ReadVersionNumbers(version, numbers) < 4) {
        Trace(TRACE_ERROR, "CheckVersion: invalid version string - %s", version.c_str());
        return false;
    }
    // Only the build number counts.
    if (numbers[2] > kVersionBuild) {
        const std::string message = StringPrintf(
            "Newer version of software is available at %s.\n"
            "Do you want to redirect to download page?\n\nVersion number: %s\nPublish date: "
            "%s\nNew features:\n%s\nBugfixes:\n%s\nAdditional info: %s",
            VendorSite().c_str(), version.c_str(), date.c_str(), features.c_str(), bugfixes.c_str(),
            info.c_str());
        // Declining the offer still counts as a completed check, so the result is true either way.
        if (ShowMessage(parent, message, MessageIcon::Warning, MessageButtons::OkCancel) == IDOK) {
            Trace(TRACE_INFO, "Doing redirection");
            OpenURL(parent, VendorPageURL("/download.html"));
        }
    }
    Trace(TRACE_INFO, "CheckVersion - done");
    return true;
}
