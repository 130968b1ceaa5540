#include "log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "log_platform.h"
#include "sys.h"

namespace lumenfeed::log {

// ---- values and lines ----

Value::Value(const std::filesystem::path& path) : kind_(Kind::Text), text_(sys::path_utf8(path)) {}

void Value::write(std::string& out) const {
    // Text is quoted here, while Raw goes out verbatim because its maker has already put it in
    // final form. Bool shares u_ with UInt.
    switch (kind_) {
        case Kind::Text: out += debug_quote(text_); break;
        case Kind::Raw: out += text_; break;
        case Kind::Int: out += std::to_string(i_); break;
        case Kind::UInt: out += std::to_string(u_); break;
        case Kind::Bool: out += u_ ? "true" : "false"; break;
    }
}

Value optional_text(const std::optional<std::string>& text) {
    if (!text) return Value::raw("None");
    // Raw keeps the finished text from being quoted a second time: a"b is written as Some("a\"b").
    return Value::raw("Some(" + debug_quote(*text) + ")");
}

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
    out += buffer;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    append_unicode_escape(out, c);
                } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // U+0080..U+009F, the C1 control characters, in UTF-8.
                    append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
                    // The second byte is already part of the escape; without this step it would be
                    // written again as a stray continuation byte.
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the enumerators.
    return "INFO";
}

}  // namespace

std::string format_line(const Record& record, const LocalTime& time) {
    int offset = time.utc_offset_minutes;
    // The sign is taken before the division, which would lose it for offsets under an hour: -30
    // gives "-00:30", and -330 gives "-05:30".
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%06d %c%02d:%02d] ", time.year, time.month,
                  time.day, time.hour, time.minute, time.second, time.microsecond, sign, offset / 60, offset % 60);

    std::string line = stamp;
    line += level_name(record.level);
    line += " [";
    line += record.target.empty() ? std::string_view("<unnamed>") : record.target;
    line += "] ";
    line += record.file.empty() ? std::string_view("<unnamed>") : record.file;
    line += ':';
    line += std::to_string(record.line);
    line += ": ";
    // Two fields a and b come out as "{a=1, b=2} " ahead of the message; without fields even the
    // braces are left out.
    if (!record.fields.empty()) {
        line += '{';
        bool first = true;
        for (const Field& field : record.fields) {
            if (!first) line += ", ";
            first = false;
            line += field.key;
            line += '=';
            field.value.write(line);
        }
        line += "} ";
    }
    line += record.message;
    line += '\n';
    return line;
}

// ---- the file logger ----

namespace {

struct Date {
    int year, month, day;
    bool operator==(const Date&) const = default;
};

Date date_of(const LocalTime& t) { return {t.year, t.month, t.day}; }

// "r%Y-%m-%d_%H-%M-%S", the infix of a file rotated at that time.
std::string rotation_infix(const LocalTime& t) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "r%04d-%02d-%02d_%02d-%02d-%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buffer;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A rotated file's name split into what orders it: its infix (which sorts
// by time) and the restart counter that a second rotation within the same
// second added.
struct RotatedName {
    std::string infix;
    bool restarted = false;
    unsigned long counter = 0;

    // Compares infix, then restarted, then counter. False sorts before true, so the plain name
    // precedes the restarts of its second, and the counter compares as a number, which puts 10000
    // after 9999.
    auto key() const { return std::tie(infix, restarted, counter); }
};

// <base>_rYYYY-MM-DD_HH-MM-SS.log or <base>_rYYYY-MM-DD_HH-MM-SS.restart-NNNN.log
std::optional<RotatedName> parse_rotated(std::string_view name, std::string_view base) {
    constexpr std::string_view kExt = ".log";
    constexpr std::string_view kRestart = ".restart-";
    constexpr std::size_t kInfixLen = 20;  // r + 19 characters of date and time
    // This check keeps the indexing and substr calls below in range. For base "app" the minimum is
    // 3 + 1 + 20 + 4 = 28 characters, which also rules out app_rCURRENT.log with its 16.
    if (name.size() < base.size() + 1 + kInfixLen + kExt.size()) return std::nullopt;
    if (name.substr(0, base.size()) != base || name[base.size()] != '_') return std::nullopt;
    if (name.substr(name.size() - kExt.size()) != kExt) return std::nullopt;
    std::string_view infix = name.substr(base.size() + 1, kInfixLen);
    static constexpr std::string_view kShape = "r####-##-##_##-##-##";
    // Only the shape is checked, not whether the digits form a real date.
    for (std::size_t i = 0; i < kInfixLen; ++i) {
        bool ok = kShape[i] == '#' ? (infix[i] >= '0' && infix[i] <= '9') : infix[i] == kShape[i];
        if (!ok) return std::nullopt;
    }
    std::string_view rest = name.substr(base.size() + 1 + kInfixLen);
    // What is left is empty for a plain name, or for example ".restart-0002", which yields counter
    // 2.
    rest.remove_suffix(kExt.size());
    RotatedName parsed{std::string(infix)};
    if (rest.empty()) return parsed;
    if (rest.substr(0, kRestart.size()) != kRestart) return std::nullopt;
    std::string_view digits = rest.substr(kRestart.size());
    // At most nine digits fit even a 32-bit unsigned long, so stoul below cannot throw.
    if (digits.size() < 4 || digits.size() > 9 || !all_digits(digits)) return std::nullopt;
    parsed.restarted = true;
    parsed.counter = std::stoul(std::string(digits));
    return parsed;
}

struct RotatedFile {
    RotatedName name;
    std::filesystem::path path;
};

// Owns the current file and its rotation. It does no locking itself: once installed as g_logger it
// is used only under logger_mutex().
class FileLogger {
public:
    FileLogger(const LoggerSettings& settings, platform::AppendFile file)
        : settings_(settings), current_(current_path(settings)), file_(std::move(file)) {
        // Today's date, not the file's age: a current file left from an earlier day is not rotated
        // until the date next changes.
        file_date_ = date_of(to_local_time(now()));
    }

    static std::filesystem::path current_path(const LoggerSettings& settings) {
        return settings.folder / sys::utf8_path(settings.basename + "_rCURRENT.log");
    }

    void log(const Record& record) {
        // One time serves both the date check and the line's stamp, so the two cannot disagree
        // around midnight.
        LocalTime time = to_local_time(now());
        if (date_of(time) != file_date_) rotate(time);
        // An earlier reopen may have failed; each further record tries again.
        if (!file_.is_open()) reopen();
        file_.write(format_line(record, time));
    }

    void flush() { file_.flush(); }

    // Deletes the rotated files of this base name beyond the newest
    // keep_rotated; the current file is not one of them.
    void apply_retention() {
        std::vector<RotatedFile> rotated = list_rotated();
        // Also keeps the unsigned subtraction below from wrapping. With 7 files and keep_rotated
        // 5, excess is 2 and the two that sort first go.
        if (rotated.size() <= settings_.keep_rotated) return;
        std::sort(rotated.begin(), rotated.end(),
                  [](const RotatedFile& a, const RotatedFile& b) { return a.name.key() < b.name.key(); });
        std::size_t excess = rotated.size() - settings_.keep_rotated;
        for (std::size_t i = 0; i < excess; ++i) {
            std::error_code ec;
            // A file that cannot be removed is passed over and counted again at the next retention
            // run.
            std::filesystem::remove(rotated[i].path, ec);
        }
    }

private:
    std::chrono::system_clock::time_point now() const {
        return settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
    }

    std::vector<RotatedFile> list_rotated() const {
        std::vector<RotatedFile> found;
        std::error_code ec;
        std::filesystem::directory_iterator it(settings_.folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // A separate error code, so that one unreadable entry is skipped without ending the
            // whole listing.
            std::error_code kind_ec;
            if (!it->is_regular_file(kind_ec)) continue;
            auto name = parse_rotated(sys::path_utf8(it->path().filename()), settings_.basename);
            if (name) found.push_back({std::move(*name), it->path()});
        }
        return found;
    }

    // Picks a name not yet taken for the infix: the plain one if free, otherwise one above the
    // highest restart counter. With restart-0000 and restart-0004 present the result is
    // restart-0005; gaps are not filled.
    std::filesystem::path rotated_path(const std::string& infix) const {
        auto plain = settings_.folder / sys::utf8_path(settings_.basename + "_" + infix + ".log");
        std::error_code ec;
        if (!std::filesystem::exists(plain, ec)) return plain;
        unsigned long next = 0;
        for (const RotatedFile& f : list_rotated())
            if (f.name.infix == infix && f.name.restarted) next = std::max(next, f.name.counter + 1);
        char counter[16];
        std::snprintf(counter, sizeof counter, "%04lu", next);
        return settings_.folder / sys::utf8_path(settings_.basename + "_" + infix + ".restart-" + counter + ".log");
    }

    void rotate(const LocalTime& time) {
        file_.close();
        // When the rename fails (another process has just rotated the same
        // file, say) the records simply go on into the current file.
        platform::rename_no_replace(current_, rotated_path(rotation_infix(time)));
        reopen();
        // Set even when the rename failed, so the next attempt waits for another date change
        // instead of coming with every record.
        file_date_ = date_of(time);
        // Runs after the rename so that the file just rotated is counted too.
        apply_retention();
    }

    void reopen() {
        auto opened = platform::AppendFile::open(current_);
        // On failure file_ stays as it was, which after rotate() means closed, and log() retries.
        if (opened) file_ = std::move(opened.value());
    }

    LoggerSettings settings_;
    std::filesystem::path current_;
    platform::AppendFile file_;
    // The local date this load started writing the current file, or of the
    // last rotation.
    Date file_date_{};
};

// Both live for the whole load, so that records from threads still running
// at process exit find them intact; the logger, which owns the open file, is
// destroyed only when the library is freed (close_for_unload).
std::mutex& logger_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
FileLogger* g_logger = nullptr;  // guarded by logger_mutex()
// Most verbose level written; 0 while no logger is installed.
std::atomic<int> g_max_level{0};

}  // namespace

Expected<LoggerHandle> setup_logger(const LoggerSettings& settings) {
    Status made = platform::create_folder_all(settings.folder);
    if (!made)
        return Error("Failed to create log folder \"" + sys::path_utf8(settings.folder) + "\"", {made.error().message});
    auto current = FileLogger::current_path(settings);
    auto file = platform::AppendFile::open(current);
    if (!file) return Error("Failed to open log file \"" + sys::path_utf8(current) + "\"", {file.error().message});

    auto* logger = new FileLogger(settings, std::move(file.value()));
    // Done before the logger is installed, so no other thread can be using it and logging is not
    // held up by the directory scan.
    logger->apply_retention();
    {
        std::lock_guard lock(logger_mutex());
        // Replaced only after folder and file have succeeded: a failed setup leaves the previous
        // logger working.
        delete g_logger;
        g_logger = logger;
        g_max_level.store(static_cast<int>(settings.level));
    }
    LoggerHandle handle;
    handle.active_ = true;
    return handle;
}

namespace {

void uninstall_logger() {
    std::lock_guard lock(logger_mutex());
    g_max_level.store(0);
    delete g_logger;
    g_logger = nullptr;
}

}  // namespace

void close_for_unload() { uninstall_logger(); }

void uninstall_logger_for_tests() { uninstall_logger(); }

LoggerHandle& LoggerHandle::operator=(LoggerHandle&& other) noexcept {
    // Without this check a self-move would release the handle and leave it inactive.
    if (this != &other) {
        release();
        active_ = other.active_;
        other.active_ = false;
    }
    return *this;
}

LoggerHandle::~LoggerHandle() { release(); }

void LoggerHandle::release() {
    if (!active_) return;
    // Cleared first, so each active handle flushes once; a moved-from handle does nothing.
    active_ = false;
    flush();
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(); }

void write(Level level, std::string_view target, const char* file, unsigned line, std::string_view message,
           std::initializer_list<Field> fields) {
    // Rejects unwanted records without taking the lock.
    if (!enabled(level)) return;
    Record record;
    record.level = level;
    record.target = target;
    record.file = file ? std::string_view(file) : std::string_view();
    record.line = line;
    // Only a view of the caller's list, which lives until this call returns; the record must not
    // be kept longer.
    record.fields = std::span<const Field>(fields.begin(), fields.size());
    record.message = message;
    // One lock around the rotation check and the write: every record is one
    // whole line, and rotation never races a write.
    std::lock_guard lock(logger_mutex());
    // Tested again under the lock, since the logger may have been uninstalled after the level
    // check.
    if (g_logger) g_logger->log(record);
}

void flush() {
    std::lock_guard lock(logger_mutex());
    if (g_logger) g_logger->flush();
}

}  // namespace lumenfeed::log
