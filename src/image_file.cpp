#include "image_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace lumenfeed::image {

Expected<FileSource> FileSource::open(const std::filesystem::path& path) {
    auto file = detail::os_open_shared(path);
    if (!file) return file.error();
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kReadBufferSize]);
    if (!buffer) return Error(std::string(kOutOfMemoryText));
    return FileSource(std::move(file.value()), std::move(buffer));
}

bool FileSource::fill() {
    if (failed_ || at_eof_) return false;
    auto n = detail::os_read(*file_, buffer_.get(), kReadBufferSize);
    if (!n) {
        failed_ = true;
        return false;
    }
    if (*n == 0) {
        at_eof_ = true;
        return false;
    }
    begin_ = 0;
    end_ = *n;
    next_offset_ += *n;
    return true;
}

std::size_t FileSource::read(std::uint8_t* out, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        if (begin_ == end_ && !fill()) break;
        std::size_t take = std::min(end_ - begin_, size - total);
        std::memcpy(out + total, buffer_.get() + begin_, take);
        begin_ += take;
        total += take;
    }
    return total;
}

std::span<const std::uint8_t> FileSource::next_block() {
    if (begin_ == end_ && !fill()) return {};
    std::span<const std::uint8_t> held(buffer_.get() + begin_, end_ - begin_);
    begin_ = end_;
    return held;
}

void FileSource::skip(std::uint64_t count) {
    std::size_t held = end_ - begin_;
    if (count <= held) {
        begin_ += static_cast<std::size_t>(count);
        return;
    }
    // A skip that cannot be done ends the file here: the bytes still held
    // must not reach the decoder as if they came after the skip.
    if (failed_) {
        begin_ = end_;
        return;
    }
    std::uint64_t target = next_offset_ + (count - held);
    if (target < next_offset_ || !detail::os_seek(*file_, target)) {
        failed_ = true;
        begin_ = end_;
        return;
    }
    begin_ = end_ = 0;
    next_offset_ = target;
    at_eof_ = false;
}

bool FileSource::at_end() {
    if (begin_ < end_) return false;
    return !fill();
}

bool FileSource::rewind() {
    if (failed_) return false;
    if (next_offset_ == end_) {
        // The buffer still holds the start of the file: the header pass
        // usually ends within it.
        begin_ = 0;
        return true;
    }
    if (!detail::os_seek(*file_, 0)) {
        failed_ = true;
        return false;
    }
    begin_ = end_ = 0;
    next_offset_ = 0;
    at_eof_ = false;
    return true;
}

}  // namespace lumenfeed::image
