#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

// Trace levels: higher is more severe.
enum TraceLevel : int {
    TRACE_DETAIL = 10,
    TRACE_INFO = 20,
    TRACE_WARNING = 30,
    TRACE_ERROR = 40,
};

// Output flags of CTracer::OpenTrace.
enum TraceOutput : int {
    TRACE_TO_DEBUGGER = 1,  // standard error
    TRACE_TO_FILE = 2,
};

// A trace file is started anew when a record would take it past this size: the full one is
// kept as "<name>.1", in place of the one kept before, so the log never takes more than about
// twice this.
inline constexpr std::uint64_t kTraceRotationBytes = 10 * 1024 * 1024;

// The program's diagnostic log. One global instance, `tracer`, is used through Trace().
//
// Threading: Trace() may be called from any thread at any time, also before OpenTrace() and
// after CloseTrace(). It takes no lock: every record is formatted on the caller's stack and
// written with one write(2) on an O_APPEND file, so records of different threads never mix.
// OpenTrace() and CloseTrace() are meant for start-up and exit, when no other thread traces.
// The one thread whose record passes the size limit rotates the file; records written
// meanwhile land in the old file or the new one.
class CTracer {
public:
    // Until OpenTrace() runs, every record goes to standard error.
    explicit CTracer(std::uint64_t rotationBytes = kTraceRotationBytes)
        : rotationBytes_(rotationBytes) {}
    CTracer(const CTracer&) = delete;
    CTracer& operator=(const CTracer&) = delete;
    ~CTracer();

    // Writes one record when `level` reaches the threshold. Never fails visibly; errno is the
    // same after the call as before it.
    void Trace(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceV(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    // Closes any open file, then sets the output flags and the threshold. With TRACE_TO_FILE,
    // appends to `path` (locked against writers in other processes) or, when that cannot be
    // opened, to the fallback file "veilstrand.log" in $XDG_DATA_HOME/Veilstrand; when neither
    // opens, the file flag is cleared. Either must be a regular file of the user, reached
    // without a symbolic link; a new one is created 0600. The same holds for the fresh file a
    // rotation starts. Returns false only for TRACE_TO_FILE without a path, or when the run
    // header cannot be written.
    bool OpenTrace(int outputFlags, int threshold, const char* path);

    // Stops tracing, writes the closing line and closes the file.
    bool CloseTrace();

private:
    bool WriteText(const char* text, size_t length);
    bool OpenFile(const char* path);
    bool Rotate();

    const std::uint64_t rotationBytes_;
    std::atomic<int> fd_{-1};
    std::atomic<int> outputFlags_{TRACE_TO_DEBUGGER};
    std::atomic<int> threshold_{0};
    std::string path_;                    // of the open file; changed only by open and rotation
    std::atomic<std::uint64_t> size_{0};  // of the open file, as far as our writes tell
    std::atomic_flag rotating_;
};

// The program's tracer.
extern CTracer tracer;

// Trace() on the program's tracer.
void Trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
