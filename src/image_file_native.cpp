/*
 * Implements the file operations beneath FileSource on stdio, with the FILE's own position
 * deciding where the next os_read begins.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "image_file.h"

namespace lumenfeed::image::detail {

struct OsFile {
    std::FILE* file = nullptr;
};

void OsFileClose::operator()(OsFile* file) const {
    if (file && file->file) std::fclose(file->file);
    delete file;
}

Expected<OsFilePtr> os_open_shared(const std::filesystem::path& path) {
    // POSIX files are shared for reading, writing and unlinking anyway.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Error(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    // The FileSource buffers; a second buffer inside stdio would only copy.
    std::setvbuf(f, nullptr, _IONBF, 0);
    OsFilePtr file(new (std::nothrow) OsFile{f});
    if (!file) {
        // Without an OsFile there is no deleter to close f, so it is closed by hand.
        std::fclose(f);
        return Error(std::string(kOutOfMemoryText));
    }
    return file;
}

std::optional<std::size_t> os_read(OsFile& file, std::uint8_t* out, std::size_t size) {
    std::size_t got = std::fread(out, 1, size, file.file);
    // A short count alone is no failure: near the end the remaining bytes are returned, then 0.
    if (got < size && std::ferror(file.file)) return std::nullopt;
    return got;
}

bool os_seek(OsFile& file, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    // The error flag is sticky; left set, it would make a later short read count as failed.
    std::clearerr(file.file);
    return fseeko(file.file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace lumenfeed::image::detail
