#include <windows.h>

#include <array>

#include "data_source.h"
#include "sys.h"

namespace lumenfeed {

std::optional<std::filesystem::path> currently_executing() {
    HMODULE module = nullptr;
    // From this function's own address, without touching the reference count.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&currently_executing), &module))
        return std::nullopt;
    std::array<wchar_t, MAX_PATH> buffer{};
    DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A result that filled the buffer may be cut off: treat it as no path.
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    // Round-trip through UTF-8 so unpaired surrogates become U+FFFD.
    return sys::utf8_path(sys::narrow(std::wstring_view(buffer.data(), n)));
}

}  // namespace lumenfeed
