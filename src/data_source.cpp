#include "data_source.h"

#include <condition_variable>
#include <exception>
#include <new>
#include <thread>

#include "blake3.h"
#include "main_loop.h"
#include "sys.h"

namespace lumenfeed {

namespace {

constexpr std::string_view kPackageVersion = "0.1.7";
// The log folder is resolved before the configuration is loaded, so its names are fixed here
// instead of being taken from there.
constexpr std::string_view kLogAppName = "LUMENFEED";
constexpr std::string_view kLogAuthorName = "Quorlane";
constexpr const char* kFatalCaption = "Fatal error during initialization";

// Moves from Unbuilt to Building and then to Present or Absent, and stays there.
enum class BuildState { Unbuilt, Building, Present, Absent };

struct Instance {
    std::mutex mutex;
    std::condition_variable built;
    BuildState state = BuildState::Unbuilt;  // guarded by mutex
    std::thread::id builder;                 // guarded by mutex
    DataSourceCell* cell = nullptr;          // set once, before state becomes Present
};

// Never destroyed: nothing of the instance is torn down at unload, where a
// destructor could only run under the loader lock. Its memory goes back to
// the heap, with all else the library still holds there, once the library
// is freed (dll_entry_win.cpp).
Instance& instance() {
    static Instance* inst = new Instance;
    return *inst;
}

// The logger is set up before the configuration is loaded, so that loading can already be logged.
// Errors up to that point reach the user only through the returned Error. Once the logger exists,
// each failing path releases its handle before returning.
Expected<DataSource> init_data_source() {
    auto library_path = currently_executing();
    if (!library_path) return Error("Failed to get currently executing path");
    // A root path is its own parent, so comparing the two catches a path that has no real folder
    // above it.
    if (!library_path->has_parent_path() || library_path->parent_path() == *library_path)
        return Error("Failed to get parent directory");
    std::filesystem::path library_folder = library_path->parent_path();
    std::string basename = log_basename(*library_path);

    auto log_folder = config::resolve_app_data_folder(config::AppDataKind::Local, kLogAppName, kLogAuthorName);
    if (!log_folder) return log_folder.error();

    log::LoggerSettings settings;
    settings.folder = log_folder.value();
    settings.basename = basename;
    auto logger = log::setup_logger(settings);
    if (!logger) return logger.error();
    log::LoggerHandle logger_handle = std::move(logger.value());

    LF_INFO(log::kTargetDataSource, "TWAIN Data Source initializing", {"ds_path", *library_path});
    LF_INFO(log::kTargetDataSource, "Package internal version", {"ver", kPackageVersion});

    auto loaded = config::load_config(library_folder);
    if (!loaded) {
        logger_handle.release();
        return loaded.error();
    }

    DataSource data;
    data.config = std::move(loaded.value());
    data.logger_handle = std::move(logger_handle);

    if (data.config.empty_transfer_folder_on_start) {
        Status cleaned = clean_transfer_folder(data.config.file_transfer_path);
        if (!cleaned) {
            data.logger_handle->release();
            return cleaned.error();
        }
    } else {
        LF_INFO(log::kTargetDataSource, "Transfer folder cleaning is disabled");
    }

    LF_INFO(log::kTargetDataSource, "TWAIN Data Source initialized successfully");
    return data;
}

// One path of the listing to delete, or nothing when exhausted. An entry
// counts when what it leads to is a regular file with an image extension.
std::optional<std::filesystem::path> next_transfer_image_file(const std::filesystem::path& folder,
                                                              const std::vector<std::filesystem::path>& names,
                                                              std::size_t& position) {
    // The position advances before the checks, so a skipped entry is not looked at again and the
    // next call resumes after the last hit. An entry whose status cannot be read, for example
    // because it has vanished, is passed over without an error.
    while (position < names.size()) {
        std::filesystem::path full = folder / names[position++];
        std::error_code ec;
        auto status = std::filesystem::status(full, ec);
        if (ec || status.type() != std::filesystem::file_type::regular) continue;
        if (has_supported_extension(full)) return full;
    }
    return std::nullopt;
}

// The box for a failure that escaped the build as an exception; called
// inside its handler. Without memory for the text, the box says that much.
void show_escaped_failure() {
    try {
        std::string text;
        try {
            throw;
        } catch (const std::bad_alloc&) {
            text = "Out of memory";
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "Unknown failure";
        }
        sys::show_error_box(kFatalCaption, text.c_str());
    } catch (...) {
        sys::show_error_box(kFatalCaption, "Out of memory");
    }
}

}  // namespace

DataSource::DataSource() = default;
DataSource::DataSource(DataSource&&) noexcept = default;
DataSource& DataSource::operator=(DataSource&&) noexcept = default;
DataSource::~DataSource() = default;

DataSourceCell::Guard::Guard(DataSourceCell& cell, bool poisons)
    : cell_(&cell),
      data_(&cell.data_),
      lock_(cell.mutex_),
      exceptions_at_entry_(std::uncaught_exceptions()),
      poisons_(poisons) {}

DataSourceCell::Guard::Guard(Guard&& other) noexcept
    : cell_(other.cell_),
      data_(other.data_),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_),
      poisons_(other.poisons_) {
    other.cell_ = nullptr;
}

DataSourceCell::Guard::~Guard() {
    // Leaving the guarded scope by an exception leaves the data suspect.
    if (poisons_ && cell_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        cell_->poisoned_ = true;
}

Expected<DataSourceCell::Guard> DataSourceCell::lock() {
    Guard guard(*this, true);
    if (poisoned_) return Error(std::string(kPoisonedLockText));
    return guard;
}

Expected<DataSourceCell::Guard> DataSourceCell::read() {
    Guard guard(*this, false);
    if (poisoned_) return Error(std::string(kPoisonedLockText));
    return guard;
}

DataSourceCell* data_source() {
    Instance& inst = instance();
    std::unique_lock lock(inst.mutex);
    for (;;) {
        switch (inst.state) {
        case BuildState::Present:
            return inst.cell;
        case BuildState::Absent:
            return nullptr;
        case BuildState::Building:
            // Re-entered from the fatal box's message loop: never wait for
            // ourselves; answer as for an absent instance.
            if (inst.builder == std::this_thread::get_id()) return nullptr;
            inst.built.wait(lock);
            continue;
        case BuildState::Unbuilt:
            break;
        }
        inst.state = BuildState::Building;
        inst.builder = std::this_thread::get_id();
        lock.unlock();
        DataSourceCell* cell = nullptr;
        try {
            auto built = init_data_source();
            if (built) {
                cell = new DataSourceCell(std::move(built.value()));
            } else {
                // The box itself cannot throw: what can is done before it.
                std::string text = fatal_box_text(built.error());
                sys::show_error_box(kFatalCaption, text.c_str());
            }
        } catch (...) {
            // Whatever escaped (out of memory, say) fails the build like an
            // error does: with the one box.
            cell = nullptr;
            show_escaped_failure();
        }
        lock.lock();
        inst.cell = cell;
        inst.state = cell ? BuildState::Present : BuildState::Absent;
        inst.built.notify_all();
        return cell;
    }
}

std::string path_digest(const std::filesystem::path& library_path, std::size_t digits) {
    std::string utf8 = sys::path_utf8(library_path);
    return blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size())).substr(0, digits);
}

std::string log_basename(const std::filesystem::path& library_path) { return path_digest(library_path, 5); }

bool has_supported_extension(const std::filesystem::path& path) {
    std::wstring name = sys::widen(sys::path_utf8(path.filename()));
    auto dot = name.rfind(L'.');
    // A dot at index 0 makes ".png" a name without an extension. Only the last dot counts:
    // "a.tar.png" is accepted, while "photo." has an empty extension that matches nothing.
    if (dot == std::wstring::npos || dot == 0) return false;
    // A view into `name`, which must stay alive and unchanged during the comparison.
    std::wstring_view extension(name.c_str() + dot + 1);
    // The members are lower-case ASCII, so an ASCII case-insensitive
    // comparison equals the full Unicode lower-casing.
    static const std::wstring_view kSupported[] = {L"png", L"webp", L"bmp", L"jpg", L"jpeg"};
    for (std::wstring_view candidate : kSupported) {
        if (candidate.size() != extension.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < candidate.size() && same; ++i) {
            wchar_t c = extension[i];
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
            same = c == candidate[i];
        }
        if (same) return true;
    }
    return false;
}

Status clean_transfer_folder(const std::filesystem::path& folder) {
    LF_INFO(log::kTargetDataSource, "Cleaning transfer folder", {"file_transfer_path", folder});
    auto names = sys::list_folder(folder);
    // During initialization this error makes the whole data source absent, as does a failed
    // removal below.
    if (!names) return names.error();
    // Gather the whole list before anything is deleted.
    std::vector<std::filesystem::path> doomed;
    std::size_t position = 0;
    while (auto next = next_transfer_image_file(folder, names.value(), position)) doomed.push_back(*next);
    for (const auto& file : doomed) {
        LF_WARN(log::kTargetDataSource, "Removing old file from transfer folder", {"file_name", file});
        Status removed = sys::remove_file(file);
        // Stops at the first file that cannot be removed; those already deleted stay deleted.
        if (!removed) return removed;
    }
    return ok();
}

std::string fatal_box_text(const Error& error) { return error.report(); }

}  // namespace lumenfeed

LibIdentityInfo rs_get_lib_identity_info() {
    using namespace lumenfeed;
    LibIdentityInfo fallback{0, 0, "Unknown", "Unknown", "Unknown"};
    DataSourceCell* cell = data_source();
    if (!cell) {
        LF_ERROR(log::kTargetLib, "Data source instance is not initialized");
        return fallback;
    }
    auto guard = cell->read();
    if (!guard) return fallback;
    const config::TwainConfig& config = guard.value()->config;
    return LibIdentityInfo{config.major_ver, config.minor_ver, config.manufacturer, config.product_family,
                           config.product_name};
}
