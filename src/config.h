// "config.toml" beside the library: reading, placeholders and the resolved
// configuration. Parsing and its error texts stay free of platform calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "sys.h"

namespace lumenfeed::config {

inline constexpr std::string_view kManufacturer = "Quorlane";
inline constexpr std::string_view kProductFamily = "QRLN TWAIN Data Source";
inline constexpr std::string_view kProductName = "QRLN Orvik TWAIN";

// What the file holds; every key optional.
struct TwainFileConfig {
    std::optional<std::string> identity;
    std::optional<std::uint32_t> major_ver;
    std::optional<std::uint32_t> minor_ver;
    std::optional<std::string> file_transfer_path;
    std::optional<std::string> ds_ready_semaphore_name;
    std::optional<std::string> file_ready_semaphore_name;
    std::optional<std::string> stop_semaphore_name;
    std::optional<std::string> external_provider_exe_path;
    std::optional<bool> empty_transfer_folder_on_start;
    std::optional<bool> show_sdk_window;
};

// The resolved configuration; built once, copied whole by whoever needs it on
// another thread.
struct TwainConfig {
    std::string manufacturer{kManufacturer};
    std::string product_family{kProductFamily};
    std::string product_name{kProductName};
    std::uint32_t major_ver = 1;
    std::uint32_t minor_ver = 0;
    std::filesystem::path file_transfer_path;
    std::string ds_ready_semaphore_name = "lumenfeed_ready_sem";
    std::string file_ready_semaphore_name = "twain_file_ready_sem";
    std::string stop_semaphore_name = "twain_stop_sem";
    std::optional<std::filesystem::path> external_provider_exe_path;
    bool empty_transfer_folder_on_start = true;
    bool show_sdk_window = true;
};

enum class AppDataKind { Local, Shared };

// Reads "config.toml" in the library folder; fails only for a file that
// cannot be parsed, an unknown folder or a transfer folder that cannot be
// made. The error carries no causes.
Expected<TwainConfig> load_config(const std::filesystem::path& library_folder);

Expected<TwainFileConfig> parse_twain_file_config(std::string_view document);

// The path that text names when it begins with placeholder, joined onto
// folder with Windows path rules; nothing otherwise.
std::optional<std::filesystem::path> expand_placeholder(std::string_view text, std::string_view placeholder,
                                                        const std::filesystem::path& folder);

// Known folder, then the sanitised author, then the sanitised application.
Expected<std::filesystem::path> resolve_app_data_folder(AppDataKind kind, std::string_view app_name,
                                                        std::string_view author_name);

// Per-character sanitising of a folder name (",233," for an é, ",46," for a
// leading dot).
std::string sanitize_folder_name(std::string_view name);

// One-line debug text, logged as `cfg`.
std::string format_twain_config(const TwainConfig& config);

// Test seam: replaces the known-folder lookup behind resolve_app_data_folder
// (so tests can make it fail or point it at temp folders); an empty function
// restores sys::known_folder. Not for use while other threads resolve.
using KnownFolderLookup = std::function<std::optional<std::filesystem::path>(sys::KnownFolder)>;
void set_known_folder_lookup_for_tests(KnownFolderLookup lookup);

}  // namespace lumenfeed::config
