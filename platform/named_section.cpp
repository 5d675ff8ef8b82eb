/*
 * Passes a block of bytes and a one-time signal between processes through POSIX shared memory and
 * a named semaphore. One side calls Create on both objects, fills the section with Write and
 * blocks in Wait; the other calls ReadNamedSection and Set with the same names. Both sides build
 * the system name through ObjectName, so callers pass names without the slash.
 */
#include "platform/named_section.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

// POSIX names of shared objects start with a slash.
std::string ObjectName(const std::string& name) {
    return "/" + name;
}

}  // namespace

int CurrentProcessId() {
    return static_cast<int>(::getpid());
}

// A descriptor of zero or more marks a finished Create, so an object that failed or was never used
// unlinks nothing.
CNamedSection::~CNamedSection() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::shm_unlink(name_.c_str());
    }
}

int CNamedSection::Create(const std::string& name, std::size_t size) {
    name_ = ObjectName(name);
    // An existing section of that name is opened, as the other side expects one name per
    // request.
    fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return errno;
    // A new object has length zero, and touching a mapping beyond its end would raise SIGBUS.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        // Saved first, because the calls below may change errno.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        ::shm_unlink(name_.c_str());
        return error;
    }
    size_ = size;
    return 0;
}

int CNamedSection::Write(const void* data, std::size_t size) {
    if (fd_ < 0 || size > size_)
        return EINVAL;
    void* view = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED)
        return errno;
    // The whole section is cleared, so a shorter second write leaves no tail of the first.
    std::memset(view, 0, size_);
    std::memcpy(view, data, size);
    ::munmap(view, size_);
    return 0;
}

int ReadNamedSection(const std::string& name, void* data, std::size_t size) {
    const int fd = ::shm_open(ObjectName(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, but errno must be read before close can change it.
    const int error = view == MAP_FAILED ? errno : 0;
    ::close(fd);
    if (error != 0)
        return error;
    std::memcpy(data, view, size);
    ::munmap(view, size);
    return 0;
}

CNamedEvent::~CNamedEvent() {
    if (semaphore_) {
        ::sem_close(static_cast<sem_t*>(semaphore_));
        ::sem_unlink(name_.c_str());
    }
}

int CNamedEvent::Create(const std::string& name) {
    name_ = ObjectName(name);
    sem_t* semaphore = ::sem_open(name_.c_str(), O_CREAT, 0600, 0);
    if (semaphore == SEM_FAILED)
        return errno;
    semaphore_ = semaphore;
    return 0;
}

int CNamedEvent::Wait(std::chrono::milliseconds timeout) {
    if (!semaphore_)
        return EINVAL;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // With 1500 ms and tv_nsec at 700000000, total is 2200000000: two seconds are added and
    // 200000000 ns remain, below the limit of one second.
    const auto total = std::chrono::nanoseconds(timeout).count() + deadline.tv_nsec;
    deadline.tv_sec += static_cast<time_t>(total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    // The deadline is absolute, so a retry after a signal does not lengthen the wait.
    while (::sem_clockwait(static_cast<sem_t*>(semaphore_), CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

int CNamedEvent::Set(const std::string& name) {
    // Without O_CREAT a missing event gives ENOENT instead of a new semaphore that nobody waits
    // on.
    sem_t* semaphore = ::sem_open(ObjectName(name).c_str(), 0);
    if (semaphore == SEM_FAILED)
        return errno;
    const int error = ::sem_post(semaphore) == 0 ? 0 : errno;
    ::sem_close(semaphore);
    return error;
}

}  // namespace platform
