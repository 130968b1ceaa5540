// The process-wide data-source instance DATA_SOURCE and its start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"
#include "log.h"
#include "services.h"

namespace lumenfeed {

struct MainLoop;  // the DS main thread's inbox and join handle (main_loop.h)

// The state behind the DATA_SOURCE lock.
struct DataSource {
    DataSource();
    DataSource(DataSource&&) noexcept;
    DataSource& operator=(DataSource&&) noexcept;
    ~DataSource();

    std::unique_ptr<MainLoop> main_loop;  // empty until start_main_loop
    config::TwainConfig config;           // never changed after the build
    std::optional<log::LoggerHandle> logger_handle;

    // Reads the transfer folder of `config`; the built-in picture when no
    // candidate decodes. Called with the lock held.
    ImageBytes read_transfer_image() const;
};

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// The DATA_SOURCE lock: a plain mutex that becomes unusable when a thread
// leaves a guarded scope by an exception while holding it.
class DataSourceCell {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        ~Guard();
        DataSource& operator*() const { return *data_; }
        DataSource* operator->() const { return data_; }

    private:
        friend class DataSourceCell;
        Guard(DataSourceCell& cell, bool poisons);
        DataSourceCell* cell_;
        DataSource* data_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
        bool poisons_;  // a reader changes nothing, so its failure leaves the data whole
    };

    explicit DataSourceCell(DataSource data) : data_(std::move(data)) {}

    // The guard, or the error kPoisonedLockText.
    Expected<Guard> lock();
    // The same for a caller that only reads: an exception leaving its scope
    // (out of memory while copying, say) does not make the lock unusable.
    Expected<Guard> read();

    // Test seam: mark the lock unusable as if a holder had failed.
    void poison_for_tests() { poisoned_ = true; }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    DataSource data_;
};

// Obtaining DATA_SOURCE. The first caller builds it (init_data_source) while
// others wait; nullptr when the build failed, and also for a call made on the
// building thread itself while the build runs (from the fatal box's message
// loop), which must not wait for itself.
DataSourceCell* data_source();

// The library's full path (GetModuleHandleExW from this code's address, then
// GetModuleFileNameW); nothing when either call fails.
std::optional<std::filesystem::path> currently_executing();

// The first `digits` lower-case hex digits of BLAKE3 of the path's UTF-8
// bytes; the log's base name takes five.
std::string path_digest(const std::filesystem::path& library_path, std::size_t digits);
std::string log_basename(const std::filesystem::path& library_path);

// Transfer-folder cleaning at start-up.
Status clean_transfer_folder(const std::filesystem::path& folder);
bool has_supported_extension(const std::filesystem::path& path);

// The text of the fatal start-up box for an error.
std::string fatal_box_text(const Error& error);

}  // namespace lumenfeed
