// The library's one log. Every module writes records through LF_ERROR ...
// LF_DEBUG; the engine's texts arrive through rs_host_log. Formatting is kept
// free of platform calls so it can be tested and fuzzed natively.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace lumenfeed::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTargetLib = "lumenfeed";
inline constexpr std::string_view kTargetConfig = "lumenfeed::config";
inline constexpr std::string_view kTargetDataSource = "lumenfeed::data_source";
inline constexpr std::string_view kTargetExternalProvider = "lumenfeed::external_provider";
inline constexpr std::string_view kTargetScanWindow = "lumenfeed::scan_window";

// A field value in its debug form: texts and paths are quoted and escaped,
// numbers and booleans are written plainly, raw values verbatim.
class Value {
public:
    enum class Kind { Text, Raw, Int, UInt, Bool };

    Value(std::string_view text) : kind_(Kind::Text), text_(text) {}
    Value(const char* text) : kind_(Kind::Text), text_(text) {}
    Value(const std::string& text) : kind_(Kind::Text), text_(text) {}
    Value(const std::filesystem::path& path);
    Value(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
    Value(int v) : kind_(Kind::Int), i_(v) {}
    Value(long v) : kind_(Kind::Int), i_(v) {}
    Value(long long v) : kind_(Kind::Int), i_(v) {}
    Value(unsigned v) : kind_(Kind::UInt), u_(v) {}
    Value(unsigned long v) : kind_(Kind::UInt), u_(v) {}
    Value(unsigned long long v) : kind_(Kind::UInt), u_(v) {}

    static Value raw(std::string_view text) {
        Value v{text};
        v.kind_ = Kind::Raw;
        return v;
    }

    // Appends the debug form to out.
    void write(std::string& out) const;

private:
    Kind kind_;
    std::string text_;
    long long i_ = 0;
    unsigned long long u_ = 0;
};

struct Field {
    std::string_view key;
    Value value;
};

// "None" or Some("...") as an optional text prints in a log value.
Value optional_text(const std::optional<std::string>& text);

// A text in double quotes with backslashes, quotes and control characters
// escaped (\n \r \t \0, others as \u{hex}).
std::string debug_quote(std::string_view text);

struct Record {
    Level level = Level::Info;
    std::string_view target;   // empty prints "<unnamed>"
    std::string_view file;     // empty prints "<unnamed>"
    unsigned line = 0;
    std::span<const Field> fields;
    std::string_view message;
};

// Local wall-clock time of a record, broken down, with its UTC offset.
struct LocalTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    int microsecond = 0;
    int utc_offset_minutes = 0;
};

LocalTime to_local_time(std::chrono::system_clock::time_point tp);

// One whole line, ending in a line feed.
std::string format_line(const Record& record, const LocalTime& time);

// ---- the installed file logger ----

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LoggerSettings {
    std::filesystem::path folder;
    std::string basename;
    Level level = Level::Debug;
    std::size_t keep_rotated = 14;
    Clock clock;  // empty: the system clock
};

// Releasing the handle flushes the log; the logger stays installed for the
// rest of the load so that later records still reach the file.
class LoggerHandle {
public:
    LoggerHandle() = default;
    LoggerHandle(LoggerHandle&& other) noexcept : active_(other.active_) { other.active_ = false; }
    LoggerHandle& operator=(LoggerHandle&&) noexcept;
    ~LoggerHandle();
    explicit operator bool() const { return active_; }
    void release();

private:
    friend Expected<LoggerHandle> setup_logger(const LoggerSettings& settings);
    bool active_ = false;
};

// Starts the file logger (creating the folder with its parents) and installs
// it process-wide. Fails with the logger's own text and causes.
Expected<LoggerHandle> setup_logger(const LoggerSettings& settings);

// At the library's unload, after its last record: closes the log file.
// Records logged after this are dropped; nothing opens the file again.
void close_for_unload();

// Test seam: drops the installed logger so that the next setup starts afresh.
void uninstall_logger_for_tests();

bool enabled(Level level);
void write(Level level, std::string_view target, const char* file, unsigned line, std::string_view message,
           std::initializer_list<Field> fields = {});
void flush();

}  // namespace lumenfeed::log

#define LF_LOG(level, target, message, ...)                                                          \
    do {                                                                                             \
        if (::lumenfeed::log::enabled(level))                                                        \
            ::lumenfeed::log::write(level, target, __FILE__, __LINE__, message, {__VA_ARGS__});      \
    } while (0)

#define LF_ERROR(target, message, ...) LF_LOG(::lumenfeed::log::Level::Error, target, message, __VA_ARGS__)
#define LF_WARN(target, message, ...) LF_LOG(::lumenfeed::log::Level::Warn, target, message, __VA_ARGS__)
#define LF_INFO(target, message, ...) LF_LOG(::lumenfeed::log::Level::Info, target, message, __VA_ARGS__)
#define LF_DEBUG(target, message, ...) LF_LOG(::lumenfeed::log::Level::Debug, target, message, __VA_ARGS__)
