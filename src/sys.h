// Thin wrappers over the operating system. The header stays free of
// windows.h so that code interpreting outside data can include it and still
// build natively; sys_win.cpp holds the Win32 bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace lumenfeed::sys {

// The system's message for an error code, trailing white space removed,
// followed by " (os error N)". Falls back to
// "OS Error N (FormatMessageW() returned error M)" when the system has none.
std::string os_error_text(std::uint32_t code);

// The calling thread's last error code (GetLastError).
std::uint32_t last_error();

// An Error whose message is os_error_text(code).
inline Error os_error(std::uint32_t code) { return Error(os_error_text(code)); }

enum class KnownFolder { LocalAppData, ProgramData };

// SHGetKnownFolderPath; nothing when the system cannot tell.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// UTF-8 <-> UTF-16. Unpaired surrogates become U+FFFD; invalid UTF-8 is
// replaced likewise.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path's text as UTF-8 (paths are wide on Windows).
inline std::string path_utf8(const std::filesystem::path& p) {
#ifdef _WIN32
    return narrow(p.native());
#else
    return p.native();
#endif
}
inline std::filesystem::path utf8_path(std::string_view utf8) {
#ifdef _WIN32
    return std::filesystem::path(widen(utf8));
#else
    return std::filesystem::path(std::string(utf8));
#endif
}

// MessageBoxA with no owner, MB_OK | MB_ICONERROR; text cut at a NUL.
void show_error_box(const std::string& caption, const std::string& text);
// The same without allocating, for when there is no memory left.
void show_error_box(const char* caption, const char* text) noexcept;

// Names of the entries directly in a folder (no "." or ".."), in the order
// the system lists them; the system's error text when it cannot be listed.
Expected<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);

// Removes a file (a link itself, not its target).
Status remove_file(const std::filesystem::path& file);

// Creates a folder and its missing parents; an existing folder is fine.
// Fails with the operating system's error text.
Status create_folder_all(const std::filesystem::path& folder);

// Test seam: stands in for CreateDirectoryW in create_folder_all, answering
// 0 for a created folder or the error code; empty restores the system call.
using CreateFolderCall = std::function<std::uint32_t(const std::filesystem::path&)>;
void set_create_folder_call_for_tests(CreateFolderCall call);

// Owner of one kernel handle (NULL and INVALID_HANDLE_VALUE mean none).
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(void* h) : h_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueHandle() { reset(); }

    void* get() const { return h_; }
    bool valid() const;
    explicit operator bool() const { return valid(); }
    void* release() {
        void* h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(void* h = nullptr);

private:
    void* h_ = nullptr;
};

}  // namespace lumenfeed::sys
