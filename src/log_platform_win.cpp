#include "log_platform.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "sys.h"

namespace lumenfeed::log {

namespace {

// FILETIME counts 100-nanosecond ticks from 1601, so this shift moves Unix seconds to that origin.
constexpr long long kUnixEpochInFileTimeSeconds = 11644473600LL;
constexpr long long kTicksPerSecond = 10000000LL;

// The high half is widened before the shift; a 32-bit value cannot be shifted by 32.
ULONGLONG to_ticks(const FILETIME& ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// The zone's offset from UTC at a whole second, from the system's rules for
// that year, so that a time point of another year still gets the
// daylight-saving offset it had then. Slow under Wine (well over 100 us).
std::optional<long long> utc_offset_seconds(long long seconds) {
    ULONGLONG ticks = ULONGLONG(seconds + kUnixEpochInFileTimeSeconds) * kTicksPerSecond;
    FILETIME utc_ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    if (!FileTimeToSystemTime(&utc_ft, &utc)) return std::nullopt;
    TIME_ZONE_INFORMATION zone{};
    bool converted = GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) &&
                     SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
    if (!converted && !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME local_ft{};
    if (!SystemTimeToFileTime(&local, &local_ft)) return 0;
    return (static_cast<long long>(to_ticks(local_ft)) - static_cast<long long>(ticks)) / kTicksPerSecond;
}

// Zones change their offset only at whole minutes, so the offset found for
// one minute of UTC serves every record within it. Minute and offset share
// one word, so the cache needs no lock and nothing to release at unload:
// bits 20 and up hold the minute plus 2^40, the low 20 bits the offset in
// seconds plus 2^19; 0 means empty.
std::atomic<std::uint64_t> g_offset_cache{0};

constexpr long long kMinuteBias = 1LL << 40;
constexpr long long kOffsetBias = 1LL << 19;

}  // namespace

LocalTime to_local_time(std::chrono::system_clock::time_point tp) {
    auto [seconds, micro] = platform::split_seconds(tp);
    const long long minute = seconds >= 0 ? seconds / 60 : (seconds - 59) / 60;
    const std::uint64_t cached = g_offset_cache.load(std::memory_order_relaxed);
    long long offset = 0;
    if (cached != 0 && static_cast<long long>(cached >> 20) - kMinuteBias == minute) {
        offset = static_cast<long long>(cached & 0xFFFFF) - kOffsetBias;
    } else {
        std::optional<long long> found = utc_offset_seconds(seconds);
        if (!found) {
            LocalTime out;
            out.microsecond = static_cast<int>(micro);
            return out;
        }
        offset = *found;
        if (offset > -kOffsetBias && offset < kOffsetBias && minute > -kMinuteBias && minute < kMinuteBias)
            g_offset_cache.store((std::uint64_t(minute + kMinuteBias) << 20) | std::uint64_t(offset + kOffsetBias),
                                 std::memory_order_relaxed);
    }
    return platform::break_down(seconds + offset, micro, static_cast<int>(offset / 60));
}

}  // namespace lumenfeed::log

namespace lumenfeed::log::platform {

Status create_folder_all(const std::filesystem::path& folder) { return sys::create_folder_all(folder); }

Expected<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every WriteFile land at
    // the end, even with another process appending to the same file.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // INVALID_HANDLE_VALUE has the same value as kClosed, -1, so h_ needs no separate open flag.
    if (h == INVALID_HANDLE_VALUE) return Error(sys::os_error_text(GetLastError()));
    AppendFile file;
    file.h_ = reinterpret_cast<std::intptr_t>(h);
    return file;
}

bool AppendFile::write(std::string_view text) {
    if (!is_open()) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(reinterpret_cast<HANDLE>(h_), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return ok && written == text.size();
}

void AppendFile::flush() {
    if (is_open()) FlushFileBuffers(reinterpret_cast<HANDLE>(h_));
}

void AppendFile::close() {
    if (!is_open()) return;
    CloseHandle(reinterpret_cast<HANDLE>(h_));
    h_ = kClosed;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Flags of 0 make an existing target fail the call, and also a move to another volume, which
    // would need MOVEFILE_COPY_ALLOWED.
    return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
}

}  // namespace lumenfeed::log::platform
