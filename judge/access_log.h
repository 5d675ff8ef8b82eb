#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace judge {

// The local time for a log line: 2026-05-01T12:00:00+0200.
std::string LocalTimeForLog();

// `text` made safe for one log line: printable ASCII stays, '"' and '\' and every other byte
// become \xHH, and the result stops after `limit` input bytes with "..." appended.
std::string SanitizeForLog(std::string_view text, std::size_t limit = 512);

// One access log line (with its LF):
//
//   2026-05-01T12:00:00+02:00 127.0.1.11 "GET /showip.php?sk=x HTTP/1.0" 200 1 DE
//
// `status` is the reply line's STATUS ('-' when 0), `countryCode` '-' when empty, the request
// line "-" when none arrived.
std::string FormatAccessLine(std::string_view localTime, std::string_view source,
                             std::string_view requestLine, int httpCode, char status,
                             std::string_view countryCode);

// The access log, written on the event loop of the calling thread without ever blocking it:
// lines wait in a bounded buffer while the reader (a pipe, the journal) is slow. When the
// buffer is full, new lines are dropped and counted, and once it has drained a line
// "TIME N lines dropped" says how many.
class CAccessLogWriter : public QObject {
public:
    static constexpr std::size_t kDefaultCapacity = 256 * 1024;

    // Writes to `fd`, which stays open and owned by the caller: a pipe, a terminal or a socket
    // is written through a non-blocking path of its own, so that the descriptor's own mode,
    // which it shares with whoever else writes there, stays as it is.
    explicit CAccessLogWriter(int fd, std::size_t capacity = kDefaultCapacity);
    ~CAccessLogWriter() override;

    // `line` with its LF.
    void Append(std::string_view line);

private:
    void Flush();

    platform::UniqueFd fd_;
    bool socket_ = false;
    std::size_t capacity_;
    std::string pending_;
    std::size_t written_ = 0;  // of pending_
    std::uint64_t dropped_ = 0;
    std::unique_ptr<QSocketNotifier> writable_;
};

}  // namespace judge
