/*
 * Puts Win32 calls behind the portable signatures of sys.h and turns their failures into Error
 * values carrying the system's own message and code. Most of the failing wrappers follow one path:
 * the call fails, GetLastError is read before another call can replace it, and os_error formats
 * the code through os_error_text, which uses narrow for UTF-8. Memory and search handles obtained
 * from the system are held in small owners, so early returns release them too. The folder creation
 * call can be replaced through one process-wide function object.
 */
#include "sys.h"

#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <system_error>

namespace lumenfeed::sys {

namespace {

// Owner of something the system hands out with a release call of its own;
// Release names the value that means none and releases the others.
template <class T, class Release>
class SystemOwned {
public:
    SystemOwned() = default;
    explicit SystemOwned(T value) : value_(value) {}
    SystemOwned(const SystemOwned&) = delete;
    SystemOwned& operator=(const SystemOwned&) = delete;
    // Runs on every exit path. Comparing with none() first keeps a failed or unused call from
    // releasing a value that was not handed out.
    ~SystemOwned() {
        if (value_ != Release::none()) Release::release(value_);
    }
    T get() const { return value_; }
    // For calls that hand the value out through a pointer.
    T* out() { return &value_; }

private:
    T value_ = Release::none();
};

// FindFirstFileW reports failure with INVALID_HANDLE_VALUE rather than null, so the empty value
// differs from that of the two text owners.
struct FindRelease {
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static void release(HANDLE find) { FindClose(find); }
};
struct LocalRelease {
    static wchar_t* none() { return nullptr; }
    static void release(wchar_t* text) { LocalFree(text); }
};
struct CoTaskRelease {
    static wchar_t* none() { return nullptr; }
    static void release(wchar_t* text) { CoTaskMemFree(text); }
};

using FindHandle = SystemOwned<HANDLE, FindRelease>;      // FindFirstFileW
using LocalText = SystemOwned<wchar_t*, LocalRelease>;    // FORMAT_MESSAGE_ALLOCATE_BUFFER
using CoTaskText = SystemOwned<wchar_t*, CoTaskRelease>;  // SHGetKnownFolderPath

}  // namespace

std::uint32_t last_error() { return GetLastError(); }

std::string os_error_text(std::uint32_t code) {
    LocalText buffer;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // that the call fills in, hence the cast. FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders
    // such as %1 as text, since no arguments are supplied for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
    std::string message;
    if (n == 0) {
        DWORD fm_error = GetLastError();
        message = "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
                  std::to_string(fm_error) + ")";
    } else {
        std::wstring text(buffer.get(), n);
        // System messages usually end in a line break. Code 5 in English, "Access is denied.\r\n",
        // becomes "Access is denied. (os error 5)" once the suffix is added below.
        while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' ||
                                 text.back() == L'\n'))
            text.pop_back();
        message = narrow(text);
    }
    // The suffix is added on both paths, so the fallback text carries the code twice.
    return message + " (os error " + std::to_string(code) + ")";
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    const KNOWNFOLDERID& id = folder == KnownFolder::LocalAppData ? FOLDERID_LocalAppData : FOLDERID_ProgramData;
    CoTaskText path;  // freed also when the call fails
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, path.out());
    if (SUCCEEDED(hr) && path.get()) return std::filesystem::path(path.get());
    return std::nullopt;
}

std::wstring widen(std::string_view utf8) {
    // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
    // Otherwise the first call measures and the second fills; with an explicit length no
    // terminator is counted.
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    // WideCharToMultiByte replaces unpaired surrogates with U+FFFD.
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// A function-local static is built at first use, so the setter and the reader share one object
// whatever the initialisation order of other units.
CreateFolderCall& create_folder_call() {
    static CreateFolderCall call;
    return call;
}

DWORD create_one_folder(const std::filesystem::path& folder) {
    if (const CreateFolderCall& call = create_folder_call()) return call(folder);
    return CreateDirectoryW(folder.c_str(), nullptr) ? 0 : GetLastError();
}

bool is_folder(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void set_create_folder_call_for_tests(CreateFolderCall call) { create_folder_call() = std::move(call); }

// Tries the deepest folder first and climbs only when a parent is missing. For C:\a\b without
// C:\a, the first attempt gives ERROR_PATH_NOT_FOUND, the recursion creates C:\a, and the second
// attempt creates b.
Status create_folder_all(const std::filesystem::path& folder) {
    // CreateDirectoryW itself, so that failures carry the system's own code.
    std::filesystem::path current = folder;
    // Trailing separators go first, because parent_path() of "C:\a\" is "C:\a", the same folder
    // again. A root such as "C:\" keeps its separator, as "C:" means something else.
    while (!current.empty() && (current.native().back() == L'\\' || current.native().back() == L'/') &&
           current != current.root_path())
        current = current.native().substr(0, current.native().size() - 1);
    if (current.empty()) return ok();
    // A folder that exists is what was asked for, whatever the answer: a
    // drive root answers "access denied" on Windows, "already exists" on Wine.
    DWORD code = create_one_folder(current);
    if (code == 0 || is_folder(current)) return ok();
    if (code != ERROR_PATH_NOT_FOUND) return os_error(code);
    std::filesystem::path parent = current.parent_path();
    // Ends the recursion when there is nothing left to climb to, for example on a drive that does
    // not exist.
    if (parent.empty() || parent == current) return os_error(code);
    Status made = create_folder_all(parent);
    if (!made) return made;
    code = create_one_folder(current);
    if (code == 0 || is_folder(current)) return ok();
    return os_error(code);
}

void show_error_box(const std::string& caption, const std::string& text) {
    show_error_box(caption.c_str(), text.c_str());
}

void show_error_box(const char* caption, const char* text) noexcept {
    MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONERROR);
}

Expected<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder) {
    std::wstring pattern = folder.native();
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    FindHandle find(FindFirstFileW(pattern.c_str(), &data));
    if (find.get() == INVALID_HANDLE_VALUE) {
        // The code is saved before is_folder makes a system call that could overwrite it.
        DWORD code = GetLastError();
        // An empty drive root has not even "." and "..": nothing is found.
        if (code == ERROR_FILE_NOT_FOUND && is_folder(folder)) return std::vector<std::filesystem::path>{};
        return os_error(code);
    }
    std::vector<std::filesystem::path> names;
    do {
        std::wstring_view name = data.cFileName;
        // In a do-while loop, continue still evaluates the condition, so the search advances past
        // the skipped entry.
        if (name == L"." || name == L"..") continue;
        names.emplace_back(std::wstring(name));
    } while (FindNextFileW(find.get(), &data));
    // FindNextFileW returns false both at the end and on failure; only the error code separates
    // them. After a failure the names gathered so far are dropped rather than returned as a
    // complete list.
    DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) return os_error(code);
    return names;
}

Status remove_file(const std::filesystem::path& file) {
    if (DeleteFileW(file.c_str())) return ok();
    return os_error(GetLastError());
}

bool UniqueHandle::valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

// Closes the old handle before taking the new one, so h must not be the handle already held.
void UniqueHandle::reset(void* h) {
    if (valid()) CloseHandle(h_);
    h_ = h;
}

}  // namespace lumenfeed::sys
