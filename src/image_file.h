// A transfer image file opened for decoding. Other programs may go on
// reading, writing or deleting the file while it is open: the provider may
// still hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "error.h"
#include "image_codec.h"

namespace lumenfeed::image {

inline constexpr std::size_t kReadBufferSize = 8192;

namespace detail {

// The operating system's side, one body per platform.
struct OsFile;
struct OsFileClose {
    void operator()(OsFile* file) const;
};
using OsFilePtr = std::unique_ptr<OsFile, OsFileClose>;

Expected<OsFilePtr> os_open_shared(const std::filesystem::path& path);
// Bytes read, 0 at the end; nothing on a read error.
std::optional<std::size_t> os_read(OsFile& file, std::uint8_t* out, std::size_t size);
bool os_seek(OsFile& file, std::uint64_t offset);

}  // namespace detail

// Reads the file through one buffer of kReadBufferSize bytes; a read error
// looks like the end of the file to the decoder.
class FileSource final : public ByteSource {
public:
    static Expected<FileSource> open(const std::filesystem::path& path);

    FileSource(FileSource&&) noexcept = default;
    FileSource& operator=(FileSource&&) noexcept = default;

    std::size_t read(std::uint8_t* out, std::size_t size) override;
    std::span<const std::uint8_t> next_block() override;
    void skip(std::uint64_t count) override;
    bool at_end() override;
    bool rewind() override;

private:
    FileSource(detail::OsFilePtr file, std::unique_ptr<std::uint8_t[]> buffer)
        : file_(std::move(file)), buffer_(std::move(buffer)) {}
    bool fill();

    detail::OsFilePtr file_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0;         // next unread byte of buffer_
    std::size_t end_ = 0;           // bytes held in buffer_
    std::uint64_t next_offset_ = 0; // file offset of the next os_read
    bool at_eof_ = false;           // os_read found nothing at next_offset_
    bool failed_ = false;           // a read or seek failed: nothing more is read
};

}  // namespace lumenfeed::image
