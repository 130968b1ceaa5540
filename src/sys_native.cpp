// POSIX bodies of the few sys.h wrappers that the natively built modules
// (configuration, logging) call. Only the sanitizer and fuzzing build uses
// them; the rest of sys.h is Windows-only and has no body here.
#include "sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace lumenfeed::sys {

std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }

std::string os_error_text(std::uint32_t code) {
    return std::string(std::strerror(static_cast<int>(code))) + " (os error " + std::to_string(code) + ")";
}

// The Windows variable names stand in for the known folders, so that a test
// run points them at folders of its own; unset means the system cannot tell.
std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    const char* value = std::getenv(folder == KnownFolder::LocalAppData ? "LOCALAPPDATA" : "PROGRAMDATA");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

Status create_folder_all(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return os_error(static_cast<std::uint32_t>(ec.value()));
    if (!std::filesystem::is_directory(folder, ec)) return os_error(EEXIST);
    return ok();
}

}  // namespace lumenfeed::sys
