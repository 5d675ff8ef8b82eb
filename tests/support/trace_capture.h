#pragma once

#include <string>
#include <vector>

namespace test {

// Sends the program's tracer, at every level, to a file of its own while it lives, so that a
// test can check the records written. Tracing is off again afterwards.
class TraceCapture {
public:
    explicit TraceCapture(std::string path);
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    ~TraceCapture();

    // The messages of the records so far, in order (a message holding CR LF is cut there).
    std::vector<std::string> Messages() const;
    // Whether a record's message is exactly `message`.
    bool Has(const std::string& message) const;

private:
    std::string path_;
};

}  // namespace test
