/*
 * Turns the tracer on for the lifetime of an object and reads its file back from disk at each
 * query, so records written between two calls appear in the second.
 */
#include "tests/support/trace_capture.h"

#include <regex>

#include "shell/tracer.h"
#include "tests/support/temp_home.h"

namespace test {

TraceCapture::TraceCapture(std::string path) : path_(std::move(path)) {
    tracer.OpenTrace(TRACE_TO_FILE, 0, path_.c_str());
}

TraceCapture::~TraceCapture() {
    tracer.OpenTrace(0, 0, nullptr);
}

std::vector<std::string> TraceCapture::Messages() const {
    const std::string contents = ReadFile(path_);
    // Group 1 is the message alone, after the thread id, 19 characters of date and time, and the
    // bar.
    static const std::regex record(R"(\(tid=0x[0-9A-F]{8}\) [0-9/: ]{19}  \|  ([^\r]*)\r\n)");
    std::vector<std::string> messages;
    for (std::sregex_iterator it(contents.begin(), contents.end(), record), end; it != end; ++it)
        messages.push_back((*it)[1]);
    return messages;
}

bool TraceCapture::Has(const std::string& message) const {
    return ReadFile(path_).find("  |  " + message + "\r\n") != std::string::npos;
}

}  // namespace test
