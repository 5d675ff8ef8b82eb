/*
 * Puts an obstacle at a path where a test will have a file written, then tells whether the write
 * went through it. The constructor does all the planting and notes success in planted_, and
 * Untouched() later inspects the victim, the FIFO or the file, depending on the kind. Check
 * planted() first, because after a failed plant the answer of Untouched() means nothing.
 */
#include "tests/support/planted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_home.h"

namespace test {

namespace {

constexpr char kVictimContents[] = "the victim's own line\n";
constexpr uid_t kNobody = 65534;

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool IsFifo(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace

const char* PlantName(Plant kind) {
    switch (kind) {
        case Plant::kLinkToVictim:
            return "LinkToVictim";
        case Plant::kDanglingLink:
            return "DanglingLink";
        case Plant::kFifo:
            return "Fifo";
        case Plant::kFifoWithReader:
            return "FifoWithReader";
        case Plant::kForeignFile:
            return "ForeignFile";
    }
    return "?";
}

PlantedPath::PlantedPath(Plant kind, const std::string& path, const std::string& victim)
    : kind_(kind), path_(path), victim_(victim) {
    switch (kind) {
        case Plant::kLinkToVictim:
            WriteFile(victim, kVictimContents);
            planted_ = ::symlink(victim.c_str(), path.c_str()) == 0;
            break;
        case Plant::kDanglingLink:
            planted_ = ::symlink(victim.c_str(), path.c_str()) == 0;
            break;
        case Plant::kFifo:
            planted_ = ::mkfifo(path.c_str(), 0666) == 0;
            break;
        case Plant::kFifoWithReader:
            // The order matters, since only an existing FIFO can be opened. O_NONBLOCK lets the
            // read end open at once with no writer there, and holding it in reader_ lets a
            // writer's non-blocking open succeed.
            planted_ = ::mkfifo(path.c_str(), 0666) == 0 &&
                       (reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
            break;
        case Plant::kForeignFile:
            WriteFile(path, "");
            ::chmod(path.c_str(), 0666);
            // Giving the file away needs root, so for an ordinary user the short-circuit leaves
            // planted_ false although the empty file exists.
            planted_ = ::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) == 0;
            break;
    }
}

PlantedPath::~PlantedPath() {
    if (reader_ >= 0)
        ::close(reader_);
}

bool PlantedPath::Untouched() const {
    switch (kind_) {
        case Plant::kLinkToVictim:
            return ReadFile(victim_) == kVictimContents;
        case Plant::kDanglingLink:
            // Opening the link with O_CREAT would create the victim, so its mere existence shows a
            // write.
            return !Exists(victim_);
        case Plant::kFifo:
            return IsFifo(path_);
        case Plant::kFifoWithReader: {
            char byte;  // no bytes: EOF once every writer is gone, EAGAIN while one is open
            return ::read(reader_, &byte, 1) <= 0;
        }
        case Plant::kForeignFile:
            return ReadFile(path_).empty();
    }
    return false;
}

}  // namespace test
