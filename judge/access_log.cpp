/*
 * Builds access log lines and writes them from the event loop, holding back what the reader has
 * not yet taken. Append queues a line and flushes at once unless the notifier is already waiting
 * for room; Flush writes until the buffer is empty or the descriptor is full, and then the
 * notifier calls it again. The two share the buffer and its counters without a lock, so they
 * belong on one thread.
 */
#include "judge/access_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace judge {
namespace {

// A descriptor of our own for `fd` on which writes never block. Sockets need none (send takes
// MSG_DONTWAIT); a pipe or terminal is opened anew, because O_NONBLOCK on the descriptor we
// were given would also change it for the shell or whoever else shares it.
int NonBlockingDescriptor(int fd, bool& socket) {
    struct stat info {};
    socket = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
    if (socket || S_ISREG(info.st_mode))
        return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Opening the /proc path makes a new open file description with flags of its own, whereas a
    // duplicate shares its O_NONBLOCK with the original.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0)
        return own;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0)
        ::fcntl(copy, F_SETFL, ::fcntl(copy, F_GETFL) | O_NONBLOCK);
    return copy;
}

}  // namespace

std::string LocalTimeForLog() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char text[40] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &parts);
    return text;
}

std::string SanitizeForLog(std::string_view text, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), limit) + 3);
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Escaping the quote keeps a request from ending its quoted field early: a"b comes out as
        // a\x22b.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    // The limit counts input bytes, each of which may grow to four characters, so 512 can yield
    // 2051 with the dots.
    if (text.size() > limit)
        out += "...";
    return out;
}

std::string FormatAccessLine(std::string_view localTime, std::string_view source,
                             std::string_view requestLine, int httpCode, char status,
                             std::string_view countryCode) {
    std::string line(localTime);
    line += ' ';
    line += source;
    line += " \"";
    line += requestLine.empty() ? std::string("-") : SanitizeForLog(requestLine);
    line += "\" ";
    line += std::to_string(httpCode);
    line += ' ';
    line += status == 0 ? '-' : status;
    line += ' ';
    line += countryCode.empty() ? std::string("-") : SanitizeForLog(countryCode, 8);
    line += '\n';
    return line;
}

CAccessLogWriter::CAccessLogWriter(int fd, std::size_t capacity)
    : fd_(NonBlockingDescriptor(fd, socket_)), capacity_(capacity) {
    if (!fd_)
        return;
    writable_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Write);
    // A descriptor with room would fire the notifier over and over, so it is enabled only after a
    // write was turned away.
    writable_->setEnabled(false);
    QObject::connect(writable_.get(), &QSocketNotifier::activated, this, [this] { Flush(); });
}

CAccessLogWriter::~CAccessLogWriter() {
    writable_.reset();
}

void CAccessLogWriter::Append(std::string_view line) {
    if (!fd_)
        return;
    // Only unsent bytes count: with a capacity of 262144 and 262100 waiting, a line of 44 bytes
    // still fits and one of 45 is dropped whole.
    if (pending_.size() - written_ + line.size() > capacity_) {
        ++dropped_;
        return;
    }
    pending_.append(line);
    if (!writable_->isEnabled())
        Flush();
}

void CAccessLogWriter::Flush() {
    for (;;) {
        while (written_ < pending_.size()) {
            const char* data = pending_.data() + written_;
            const std::size_t size = pending_.size() - written_;
            const ssize_t sent = socket_
                                     ? ::send(fd_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                     : ::write(fd_.get(), data, size);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Keep what is written from growing the buffer for ever.
                pending_.erase(0, written_);
                written_ = 0;
                writable_->setEnabled(true);
                return;
            }
            if (sent < 0) {
                // The reader is gone; nothing will ever take these lines.
                dropped_ = 0;
                // Leaves the inner loop with bytes unsent; the code below discards them, and the
                // zeroed count ends the flush without a notice.
                break;
            }
            written_ += static_cast<std::size_t>(sent);
        }
        pending_.clear();
        written_ = 0;
        writable_->setEnabled(false);
        if (dropped_ == 0)
            return;
        // The notice becomes the new buffer, past the capacity check, and the outer loop sends it
        // like any line.
        pending_ = LocalTimeForLog() + " " + std::to_string(dropped_) + " lines dropped\n";
        dropped_ = 0;
    }
}

}  // namespace judge
