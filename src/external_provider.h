// The library's side of the provider protocol: the three named semaphores of
// one main loop and the start of the configured provider executable. Used
// only by the DS main thread. Handles appear as void* so that this header
// stays free of windows.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "config.h"
#include "error.h"
#include "sys.h"

namespace lumenfeed {

// Closes one semaphore handle; failures only reach the log.
void close_semaphore_handle(void* handle);

// The ready, file-ready and stop semaphores of one main loop. All three
// handles are valid while the record holds them; release() (or the
// destructor) closes them, ready first.
class ExternalProviderEvents {
public:
    // Creates (or opens) the three semaphores named in the configuration:
    // initial count 0, maximum 1, not inheritable. A name holding a NUL is
    // refused before anything is created; on a failed creation the handles
    // made earlier in the call are closed again.
    static Expected<ExternalProviderEvents> create(const config::TwainConfig& config);

    ExternalProviderEvents(ExternalProviderEvents&&) noexcept = default;
    ExternalProviderEvents& operator=(ExternalProviderEvents&& other) noexcept;
    ExternalProviderEvents(const ExternalProviderEvents&) = delete;
    ExternalProviderEvents& operator=(const ExternalProviderEvents&) = delete;
    ~ExternalProviderEvents();

    // Closes ds_ready, file_ready and stop, in this order, and logs. Leaves
    // the record empty; a second call does nothing.
    void release();

    // For WaitForSingleObject(handle, 0) polls by the DS main thread.
    void* file_ready() const { return file_ready_.get(); }
    void* stop() const { return stop_.get(); }
    void* ds_ready() const { return ds_ready_.get(); }

private:
    ExternalProviderEvents(sys::UniqueHandle ds_ready, sys::UniqueHandle file_ready, sys::UniqueHandle stop)
        : ds_ready_(std::move(ds_ready)), file_ready_(std::move(file_ready)), stop_(std::move(stop)) {}

    sys::UniqueHandle ds_ready_;
    sys::UniqueHandle file_ready_;
    sys::UniqueHandle stop_;
};

// The started provider: its process and first-thread handles. Closing them
// (reset, or the destructor) leaves the process running; the library never
// ends it.
class ProviderProcess {
public:
    ProviderProcess(sys::UniqueHandle process, sys::UniqueHandle main_thread)
        : process_(std::move(process)), main_thread_(std::move(main_thread)) {}
    ProviderProcess(ProviderProcess&&) noexcept = default;
    ProviderProcess& operator=(ProviderProcess&&) noexcept = default;

    // For WaitForSingleObject(process, 0) and GetExitCodeProcess.
    void* process() const { return process_.get(); }
    void* main_thread() const { return main_thread_.get(); }

    // Closes both handles.
    void reset() {
        process_.reset();
        main_thread_.reset();
    }

private:
    sys::UniqueHandle process_;
    sys::UniqueHandle main_thread_;
};

// Starts the configured provider without arguments (its command line is the
// configured path in double quotes) in the host's environment and current
// folder. Returns the process when it started and the first
// processing-information text for the scan window; a failed start is told by
// the text and the log only.
std::pair<std::optional<ProviderProcess>, std::string> run_external_provider(
    const std::optional<std::filesystem::path>& external_provider_exe_path);

// ---- pieces of the start without platform calls ----

// The program to start for a configured path: refuses a path without a file
// name and command scripts; appends ".exe" when the path has another ending
// and a file of that name exists (file_exists decides). A bare file name is
// treated like any other path: relative to the current folder, never looked
// up along PATH.
Expected<std::filesystem::path> resolve_provider_program(
    const std::filesystem::path& configured, const std::function<bool(const std::filesystem::path&)>& file_exists);

// A double quote, the configured path as it stands, a double quote.
std::filesystem::path::string_type provider_command_line(const std::filesystem::path& configured);

}  // namespace lumenfeed
