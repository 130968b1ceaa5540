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

// The calendar fields of a count of seconds since the epoch taken as local
// time (proleptic Gregorian), with the microseconds and the offset given.
inline LocalTime break_down(long long local_seconds, long long micro, int utc_offset_minutes) {
    long long days = local_seconds / 86400;
    long long rest = local_seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 0000-03-01 to year, month and day, era by era of 400 years.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    LocalTime out;
    out.year = static_cast<int>(yoe + era * 400 + (month <= 2));
    out.month = static_cast<int>(month);
    out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    out.microsecond = static_cast<int>(micro);
    out.utc_offset_minutes = utc_offset_minutes;
    return out;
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
