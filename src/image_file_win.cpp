/*
 * Implements the file operations beneath FileSource on Win32 handles, with the handle's file
 * pointer deciding where the next os_read begins.
 */
#include <windows.h>

#include "image_file.h"
#include "sys.h"

namespace lumenfeed::image::detail {

struct OsFile {
    sys::UniqueHandle handle;
};

void OsFileClose::operator()(OsFile* file) const { delete file; }

Expected<OsFilePtr> os_open_shared(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sys::os_error(sys::last_error());
    OsFilePtr file(new (std::nothrow) OsFile{sys::UniqueHandle(h)});
    if (!file) {
        CloseHandle(h);
        return Error(std::string(kOutOfMemoryText));
    }
    return file;
}

std::optional<std::size_t> os_read(OsFile& file, std::uint8_t* out, std::size_t size) {
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a huge request is cut to 2^31 - 1 bytes and comes back
    // short.
    DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
    // At the end of a file ReadFile succeeds with got at 0, which keeps the end distinct from an
    // error.
    if (!ReadFile(file.handle.get(), out, want, &got, nullptr)) return std::nullopt;
    return static_cast<std::size_t>(got);
}

bool os_seek(OsFile& file, std::uint64_t offset) {
    // QuadPart is signed: a larger offset would turn negative.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file.handle.get(), to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace lumenfeed::image::detail
