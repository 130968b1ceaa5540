// The file logger's few operating-system needs, kept out of log.cpp so the
// formatting and the rotation rules build natively: the local time zone, an
// append-only file, folder creation and a rename that never replaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "error.h"
#include "log.h"

namespace lumenfeed::log::platform {

// Whole seconds since the epoch and the microseconds within that second,
// rounded down also before 1970.
inline std::pair<long long, long long> split_seconds(std::chrono::system_clock::time_point tp) {
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
    long long seconds = us / 1000000;
    long long micro = us % 1000000;
    if (micro < 0) {
        micro += 1000000;
        --seconds;
    }
    return {seconds, micro};
}

// Creates the folder and its missing parents. Fails with the system's error
// text (message and " (os error N)").
Status create_folder_all(const std::filesystem::path& folder);

// A file opened for appending: every write goes to the end as one system
// call, so records of several processes sharing the file never interleave
// within a line. Other processes may read, write, rename and delete it while
// it is open (another load of the library may rotate it).
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    AppendFile(AppendFile&& other) noexcept : h_(other.h_) { other.h_ = kClosed; }
    AppendFile& operator=(AppendFile&& other) noexcept {
        if (this != &other) {
            close();
            h_ = other.h_;
            other.h_ = kClosed;
        }
        return *this;
    }
    ~AppendFile() { close(); }

    // Opens (creating when missing); fails with the system's error text.
    static Expected<AppendFile> open(const std::filesystem::path& path);

    bool is_open() const { return h_ != kClosed; }
    // One write call; false when the system took less than the whole text.
    bool write(std::string_view text);
    // Asks the system to put what was written on the disk.
    void flush();
    void close();

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t h_ = kClosed;  // HANDLE on Windows, a descriptor elsewhere
};

// Renames a file; fails (returns false) when the target exists.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace lumenfeed::log::platform
