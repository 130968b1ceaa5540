/*
 * Backs the log with Win32 calls for local time, appending and renaming, and hands folder creation
 * to sys. A time point goes from Unix seconds to FILETIME ticks, then to UTC and local calendar
 * fields, and the UTC offset is the distance between the two. An AppendFile stores its HANDLE as
 * an integer in h_ until close resets it to kClosed.
 */
#include "log_platform.h"

#include <windows.h>

#include "sys.h"

namespace lumenfeed::log {

namespace {

// FILETIME counts 100-nanosecond ticks from 1601, so this shift moves Unix seconds to that origin.
constexpr long long kUnixEpochInFileTimeSeconds = 11644473600LL;
constexpr long long kTicksPerSecond = 10000000LL;

// The high half is widened before the shift; a 32-bit value cannot be shifted by 32.
ULONGLONG to_ticks(const FILETIME& ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

}  // namespace

LocalTime to_local_time(std::chrono::system_clock::time_point tp) {
    auto [seconds, micro] = platform::split_seconds(tp);
    // Only whole seconds go into the ticks, so the offset computed below has no fraction. Unix
    // second 0 becomes 116444736000000000.
    ULONGLONG ticks = ULONGLONG(seconds + kUnixEpochInFileTimeSeconds) * kTicksPerSecond;
    FILETIME utc_ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    LocalTime out;
    out.microsecond = static_cast<int>(micro);
    if (!FileTimeToSystemTime(&utc_ft, &utc)) return out;
    // The zone's rules for that year, so that a time point of another year
    // still gets the daylight-saving offset it had then.
    TIME_ZONE_INFORMATION zone{};
    bool converted = GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) &&
                     SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
    // A null zone means the currently active one; if that fails too, UTC is used and the offset
    // comes out as 0.
    if (!converted && !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME local_ft{};
    long long offset_seconds = 0;
    // The local fields are converted back as if they were UTC, so the difference is the offset:
    // 14:00 local at 12:00 UTC gives 7200 seconds, stored as 120 minutes. The signed casts keep
    // zones west of UTC negative.
    if (SystemTimeToFileTime(&local, &local_ft))
        offset_seconds = (static_cast<long long>(to_ticks(local_ft)) - static_cast<long long>(ticks)) / kTicksPerSecond;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    out.utc_offset_minutes = static_cast<int>(offset_seconds / 60);
    return out;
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
