#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace platform {

// Our process id.
int CurrentProcessId();

// A named shared memory section that other processes open by its name. Created when missing,
// opened when it exists already; the name is removed again when the object goes away.
class CNamedSection {
public:
    CNamedSection() = default;
    CNamedSection(const CNamedSection&) = delete;
    CNamedSection& operator=(const CNamedSection&) = delete;
    ~CNamedSection();

    // 0 or an errno value.
    int Create(const std::string& name, std::size_t size);
    // Copies `size` bytes into the section from its start; 0 or an errno value.
    int Write(const void* data, std::size_t size);

private:
    int fd_ = -1;
    std::size_t size_ = 0;
    std::string name_;
};

// A named event that another process sets once: a counting semaphore starting at zero, removed
// by name when the object goes away.
class CNamedEvent {
public:
    CNamedEvent() = default;
    CNamedEvent(const CNamedEvent&) = delete;
    CNamedEvent& operator=(const CNamedEvent&) = delete;
    ~CNamedEvent();

    // 0 or an errno value.
    int Create(const std::string& name);
    // 0 when set within `timeout`, else an errno value (ETIMEDOUT when it was not).
    int Wait(std::chrono::milliseconds timeout);

    // For the other side: opens the existing event `name` and sets it; 0 or an errno value.
    static int Set(const std::string& name);

private:
    void* semaphore_ = nullptr;
    std::string name_;
};

// For the other side: reads `size` bytes from the start of the existing section `name`;
// 0 or an errno value.
int ReadNamedSection(const std::string& name, void* data, std::size_t size);

}  // namespace platform
