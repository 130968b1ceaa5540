#include "external_provider.h"

#include <windows.h>

#include <array>
#include <string>

#include "log.h"

namespace lumenfeed {

namespace {

constexpr std::string_view kTarget = log::kTargetExternalProvider;

bool is_handle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool file_exists(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Inheritable duplicates of the host's standard input, output and error, so
// that a console host's provider writes where the host does. A missing
// handle, or one that cannot be duplicated, stays empty.
struct StandardHandles {
    std::array<sys::UniqueHandle, 3> handles;

    static StandardHandles duplicate() {
        static constexpr DWORD kWhich[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        StandardHandles result;
        for (std::size_t i = 0; i < 3; ++i) {
            HANDLE source = GetStdHandle(kWhich[i]);
            if (!is_handle(source)) continue;
            HANDLE copy = nullptr;
            if (DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS))
                result.handles[i].reset(copy);
        }
        return result;
    }

    bool any() const { return handles[0].valid() || handles[1].valid() || handles[2].valid(); }
    HANDLE get(std::size_t i) const { return handles[i].valid() ? handles[i].get() : nullptr; }
};

Expected<ProviderProcess> start_provider(const std::filesystem::path& configured) {
    auto program = resolve_provider_program(configured, file_exists);
    if (!program) return program.error();

    std::wstring application = program.value().native();
    std::wstring command_line = provider_command_line(configured);  // CreateProcessW may write into it

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    DWORD code = 0;
    BOOL started = FALSE;
    {
        // The duplicates exist only around the call: the child has its own
        // copies once it runs, and ours are closed whatever happened.
        StandardHandles standard = StandardHandles::duplicate();
        if (standard.any()) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = standard.get(0);
            startup.hStdOutput = standard.get(1);
            startup.hStdError = standard.get(2);
        }
        started = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info);
        code = GetLastError();
    }
    if (!started) return sys::os_error(code);
    return ProviderProcess(sys::UniqueHandle(info.hProcess), sys::UniqueHandle(info.hThread));
}

}  // namespace

void close_semaphore_handle(void* handle) {
    if (!is_handle(handle)) {
        LF_ERROR(kTarget, "Attempted to close an invalid semaphore handle");
        return;
    }
    if (!CloseHandle(handle))
        LF_ERROR(kTarget, "Failed to close semaphore handle", {"e", sys::os_error_text(GetLastError())});
}

Expected<ExternalProviderEvents> ExternalProviderEvents::create(const config::TwainConfig& config) {
    const std::string* names[3] = {&config.ds_ready_semaphore_name, &config.file_ready_semaphore_name,
                                   &config.stop_semaphore_name};
    // All names are checked before the first semaphore exists.
    for (const std::string* name : names) {
        auto nul = name->find('\0');
        if (nul != std::string::npos)
            return Error("semaphore name holds a NUL character at byte " + std::to_string(nul));
    }
    std::array<sys::UniqueHandle, 3> handles;
    for (std::size_t i = 0; i < 3; ++i) {
        // No security attributes: not inheritable, so a started provider does
        // not hold our handles. An existing semaphore (ERROR_ALREADY_EXISTS)
        // is opened as it is, pending count included.
        HANDLE h = CreateSemaphoreA(nullptr, 0, 1, names[i]->c_str());
        if (!is_handle(h)) {
            DWORD code = GetLastError();
            return sys::os_error(code);  // the handles made so far close with `handles`
        }
        handles[i].reset(h);
    }
    return ExternalProviderEvents(std::move(handles[0]), std::move(handles[1]), std::move(handles[2]));
}

ExternalProviderEvents& ExternalProviderEvents::operator=(ExternalProviderEvents&& other) noexcept {
    if (this != &other) {
        release();
        ds_ready_ = std::move(other.ds_ready_);
        file_ready_ = std::move(other.file_ready_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

ExternalProviderEvents::~ExternalProviderEvents() { release(); }

void ExternalProviderEvents::release() {
    if (!ds_ready_.get() && !file_ready_.get() && !stop_.get()) return;  // moved from, or released
    close_semaphore_handle(ds_ready_.release());
    close_semaphore_handle(file_ready_.release());
    close_semaphore_handle(stop_.release());
    LF_DEBUG(kTarget, "ExternalProviderEvents cleaned up");
}

std::pair<std::optional<ProviderProcess>, std::string> run_external_provider(
    const std::optional<std::filesystem::path>& external_provider_exe_path) {
    if (!external_provider_exe_path) {
        LF_WARN(kTarget, "No external provider executable path provided");
        return {std::nullopt, "No external provider executable path provided"};
    }
    LF_INFO(kTarget, "Running external provider executable",
            {"external_provider_exe_path", *external_provider_exe_path});
    auto started = start_provider(*external_provider_exe_path);
    if (!started) {
        LF_ERROR(kTarget, "Failed to run external provider executable", {"e", started.error().message});
        return {std::nullopt, "Failed to run external provider executable: " + started.error().message};
    }
    LF_INFO(kTarget, "External provider executable started successfully");
    return {std::move(started.value()), "External provider executable started successfully"};
}

}  // namespace lumenfeed
