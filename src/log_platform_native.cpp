/*
 * Backs the log with POSIX calls for local time, folders, appending and renaming. Folder creation
 * and opening return strerror's text with its code, while write and rename answer only with a
 * bool. An AppendFile keeps its descriptor in h_, and write, flush and close check is_open before
 * using it.
 */
#include "log_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

namespace lumenfeed::log {

LocalTime to_local_time(std::chrono::system_clock::time_point tp) {
    // One microsecond before the epoch arrives as second -1 and micro 999999.
    auto [seconds, micro] = platform::split_seconds(tp);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    LocalTime out;
    out.microsecond = static_cast<int>(micro);
    // On failure the date stays 1970-01-01 with offset 0, but the microseconds are kept.
    if (!localtime_r(&t, &tm)) return out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330.
    out.utc_offset_minutes = static_cast<int>(tm.tm_gmtoff / 60);
    return out;
}

}  // namespace lumenfeed::log

namespace lumenfeed::log::platform {

namespace {

Error errno_error(int code) { return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"); }

}  // namespace

Status create_folder_all(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return errno_error(ec.value());
    if (!std::filesystem::is_directory(folder, ec)) return errno_error(ENOTDIR);
    return ok();
}

Expected<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // O_APPEND moves to the end of the file as part of each write; O_CLOEXEC keeps the descriptor
    // out of programs started by exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno_error(errno);
    AppendFile file;
    file.h_ = fd;
    return file;
}

bool AppendFile::write(std::string_view text) {
    if (!is_open()) return false;
    ssize_t n = ::write(static_cast<int>(h_), text.data(), text.size());
    // The sign is tested first because -1 cast to size_t would become a huge count.
    return n >= 0 && static_cast<std::size_t>(n) == text.size();
}

void AppendFile::flush() {
    if (is_open()) ::fsync(static_cast<int>(h_));
}

void AppendFile::close() {
    if (!is_open()) return;
    ::close(static_cast<int>(h_));
    // Makes a second close, such as the destructor's, do nothing.
    h_ = kClosed;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // link + unlink refuses an existing target, as MoveFileExW without
    // MOVEFILE_REPLACE_EXISTING does.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace lumenfeed::log::platform
