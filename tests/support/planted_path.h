#pragma once

#include <string>

namespace test {

// What another user can plant at a path in a folder they can write, where we mean to create
// or append to a file of our own.
enum class Plant {
    kLinkToVictim,    // a symbolic link to a file of ours with contents of its own
    kDanglingLink,    // a symbolic link to a file that does not exist
    kFifo,            // a FIFO nobody reads: opening it for writing would wait for ever
    kFifoWithReader,  // a FIFO that is open for reading
    kForeignFile,     // a regular file of another user (needs root to make)
};

inline constexpr Plant kAllPlants[] = {Plant::kLinkToVictim, Plant::kDanglingLink, Plant::kFifo,
                                       Plant::kFifoWithReader, Plant::kForeignFile};

const char* PlantName(Plant kind);

// Plants `kind` at `path`; the links lead to `victim`. Undone with the test's home.
class PlantedPath {
public:
    PlantedPath(Plant kind, const std::string& path, const std::string& victim);
    PlantedPath(const PlantedPath&) = delete;
    PlantedPath& operator=(const PlantedPath&) = delete;
    ~PlantedPath();

    // False when this kind cannot be made here (a file of another user needs root).
    bool planted() const { return planted_; }
    // Whether nothing was written through it: the victim keeps its contents (or stays missing),
    // the FIFO holds no bytes, the other user's file stays empty.
    bool Untouched() const;

private:
    Plant kind_;
    std::string path_;
    std::string victim_;
    bool planted_ = false;
    int reader_ = -1;
};

}  // namespace test
