// "config.toml" as a host machine may hold it: any bytes. Runs what
// load_config does with the text short of touching the disk (parsing, the
// error report, placeholders, the `cfg` debug text and a log line carrying the
// values), and checks that every refusal is a report of the TOML reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"
#include "log.h"

namespace {

using namespace lumenfeed;

// Aborts after printing because a crash is what the fuzzer records as a finding. The length is
// passed explicitly, since a string_view need not end in a zero byte.
[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "config fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Gives the path a text stands for, with the fallback used when the key is absent. The first
// placeholder that expands decides the result; a text for which none does becomes the path
// unchanged.
std::filesystem::path resolved(const std::optional<std::string>& text, std::string_view fallback) {
    const std::string value = text.value_or(std::string(fallback));
    // Stand-ins for the three folders; only the text is worked on.
    static const std::filesystem::path kUser = "C:\\Users\\u\\AppData\\Local\\Quorlane\\QRLN Orvik TWAIN";
    static const std::filesystem::path kShared = "C:\\ProgramData\\Quorlane\\QRLN Orvik TWAIN";
    static const std::filesystem::path kLibrary = "C:\\Windows\\twain_32\\lumenfeed";
    // The folders go in as pointers so that building the list copies no path.
    for (auto [placeholder, folder] : {std::pair<std::string_view, const std::filesystem::path*>{"%UserData%", &kUser},
                                       {"%SharedData%", &kShared},
                                       {"%DSFolder%", &kLibrary}}) {
        if (auto path = config::expand_placeholder(value, placeholder, *folder)) return *path;
    }
    return std::filesystem::path(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Expected<config::TwainFileConfig> parsed = config::parse_twain_file_config(text);
    if (!parsed) {
        const Error& error = parsed.error();
        // rfind with position 0 can match only at the start, so this is a prefix test and does not
        // search the whole message.
        if (error.message.rfind("TOML parse error at line ", 0) != 0) fail("report without its first line", error.message);
        if (!error.causes.empty()) fail("parser error with causes", error.message);
        std::string shown = error.report();
        if (shown != error.message) fail("report() changed a cause-less error", shown);
        // A refusal in the right form is a normal outcome for arbitrary bytes, not a finding.
        return 0;
    }

    const config::TwainFileConfig& file = parsed.value();
    config::TwainConfig cfg;
    cfg.file_transfer_path = resolved(file.file_transfer_path, "%UserData%");
    // Unlike the transfer path, this key has no fallback, and %DSFolder% is the one placeholder
    // tried. When the key is absent, cfg keeps the value it was constructed with.
    if (file.external_provider_exe_path) {
        const std::filesystem::path library = "C:\\Windows\\twain_32\\lumenfeed";
        auto expanded = config::expand_placeholder(*file.external_provider_exe_path, "%DSFolder%", library);
        cfg.external_provider_exe_path = expanded ? *expanded : std::filesystem::path(*file.external_provider_exe_path);
    }
    // Each key is copied only when the file held it, so an absent key leaves the default of
    // TwainConfig in place for the text checked below.
    if (file.ds_ready_semaphore_name) cfg.ds_ready_semaphore_name = *file.ds_ready_semaphore_name;
    if (file.file_ready_semaphore_name) cfg.file_ready_semaphore_name = *file.file_ready_semaphore_name;
    if (file.stop_semaphore_name) cfg.stop_semaphore_name = *file.stop_semaphore_name;
    if (file.major_ver) cfg.major_ver = *file.major_ver;
    if (file.minor_ver) cfg.minor_ver = *file.minor_ver;
    if (file.empty_transfer_folder_on_start) cfg.empty_transfer_folder_on_start = *file.empty_transfer_folder_on_start;
    if (file.show_sdk_window) cfg.show_sdk_window = *file.show_sdk_window;
    // The result is dropped; the call is made so that the function runs over whatever text the
    // input put into the key.
    if (file.identity) (void)config::sanitize_folder_name(*file.identity);

    const std::string line_cfg = config::format_twain_config(cfg);
    // This text enters the log record below through Value::raw, so a line break is looked for here
    // first, where the failure points at the formatter of the configuration.
    if (line_cfg.find('\n') != std::string::npos || line_cfg.find('\r') != std::string::npos)
        fail("cfg text spans lines", line_cfg);

    // The values as they reach the log: the same debug forms, one line.
    const log::Field fields[] = {
        {"file_transfer_path", log::optional_text(file.file_transfer_path)},
        {"cfg", log::Value::raw(line_cfg)},
        {"full_path", log::Value(cfg.file_transfer_path)},
    };
    // Apart from the fields, the record is filled with constants, so the line varies only with the
    // input.
    log::Record record;
    record.level = log::Level::Debug;
    record.target = log::kTargetConfig;
    record.file = "src/config.cpp";
    record.line = 1;
    record.fields = fields;
    record.message = "TWAIN Data Source configuration loaded";
    const std::string line = log::format_line(record, log::LocalTime{});
    // The first newline must also be the last character, which allows exactly one. The empty test
    // comes first because back() on an empty string is undefined.
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        fail("log line is not one line", line);
    return 0;
}
