// Image information, layout, memory set-up and the two transfers of the
// current image. Each handler derives width, height, depth and stride from
// the image header again; a transfer copies straight from the current image
// into the application's memory, with no working copy in between.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "engine.h"
#include "memory.h"
#include "services.h"
#include "simple_ds.h"
#include "simple_ds_bmp.h"

using Twpp::Result;

namespace {

// The application's strip buffer as an address: a TWMF_HANDLE buffer is
// locked for the copy and unlocked however the strip ends; anything else is
// the address itself.
class StripDestination {
public:
    explicit StripDestination(const TW_MEMORY& memory) {
        if (memory.Flags & TWMF_HANDLE) {
            if (!memory.TheMem) return;  // nothing to lock
            address_ = static_cast<std::uint8_t*>(memLock(memory.TheMem));
            if (address_) locked_ = memory.TheMem;
        } else {
            address_ = static_cast<std::uint8_t*>(memory.TheMem);
        }
    }
    ~StripDestination() {
        if (locked_) memUnlock(locked_);
    }
    StripDestination(const StripDestination&) = delete;
    StripDestination& operator=(const StripDestination&) = delete;

    std::uint8_t* address() const { return address_; }

private:
    std::uint8_t* address_ = nullptr;
    TW_HANDLE locked_ = nullptr;
};

// A native-transfer handle that is freed unless it reaches the application.
class NewHandle {
public:
    explicit NewHandle(TW_UINT32 size) : handle_(memAllocate(size)) {
        if (!handle_) throw std::bad_alloc();
    }
    ~NewHandle() {
        if (handle_) memFree(handle_);
    }
    NewHandle(const NewHandle&) = delete;
    NewHandle& operator=(const NewHandle&) = delete;

    TW_HANDLE get() const { return handle_; }
    TW_HANDLE release() { return std::exchange(handle_, nullptr); }

private:
    TW_HANDLE handle_;
};

}  // namespace

namespace simple_ds {

Twpp::Fix32 inchesAt85Dpi(TW_INT32 pixels) {
    volatile float inches = static_cast<float>(pixels) / 85.0f;  // no wider x87 intermediate
    return Twpp::toFix32(inches);
}

}  // namespace simple_ds

Result SimpleDs::imageInfoGet(TW_IDENTITY&, TW_IMAGEINFO& data) {
    rs_host_log("SimpleDs::imageInfoGet");
    std::optional<simple_ds::BmpHeader> header = simple_ds::readHeader(engine::currentImage());
    if (!header) return Twpp::bummer();
    data.XResolution = TW_FIX32{85, 0};
    data.YResolution = TW_FIX32{85, 0};
    data.ImageWidth = header->width;
    data.ImageLength = header->height;
    data.SamplesPerPixel = 3;
    // BitsPerSample[3..7] and Compression stay as the application passed them.
    data.BitsPerSample[0] = data.BitsPerSample[1] = data.BitsPerSample[2] = 8;
    data.BitsPerPixel = static_cast<TW_INT16>(header->bitCount);
    data.Planar = 0;
    data.PixelType = TWPT_RGB;
    return Twpp::success();
}

// The layout is fixed by the current image: the whole picture, at 85 dpi.
Result SimpleDs::imageLayoutGet(TW_IDENTITY&, TW_IMAGELAYOUT& data) {
    rs_host_log("SimpleDs::imageLayoutGet");
    std::optional<simple_ds::BmpHeader> header = simple_ds::readHeader(engine::currentImage());
    if (!header) return Twpp::bummer();
    data.DocumentNumber = 1;
    data.PageNumber = 1;
    data.FrameNumber = 1;
    data.Frame.Left = TW_FIX32{0, 0};
    data.Frame.Top = TW_FIX32{0, 0};
    data.Frame.Right = simple_ds::inchesAt85Dpi(header->width).toTwain();
    data.Frame.Bottom = simple_ds::inchesAt85Dpi(header->height).toTwain();
    return Twpp::success();
}

Result SimpleDs::imageLayoutGetDefault(TW_IDENTITY& origin, TW_IMAGELAYOUT& data) {
    rs_host_log("SimpleDs::imageLayoutGetDefault");
    return imageLayoutGet(origin, data);
}

// Nothing to reset: the layout always follows the current image.
Result SimpleDs::imageLayoutReset(TW_IDENTITY& origin, TW_IMAGELAYOUT& data) {
    rs_host_log("SimpleDs::imageLayoutReset");
    return imageLayoutGet(origin, data);
}

// Only the frame we would offer anyway is accepted; the numbers are not
// compared and the application's record is left as sent.
Result SimpleDs::imageLayoutSet(TW_IDENTITY& origin, TW_IMAGELAYOUT& data) {
    TW_IMAGELAYOUT defaults{};
    imageLayoutGetDefault(origin, defaults);
    auto same = [](const TW_FIX32& a, const TW_FIX32& b) { return a.Whole == b.Whole && a.Frac == b.Frac; };
    const TW_FRAME& want = data.Frame;
    const TW_FRAME& have = defaults.Frame;
    if (same(want.Left, have.Left) && same(want.Top, have.Top) && same(want.Right, have.Right) &&
        same(want.Bottom, have.Bottom))
        return Twpp::success();
    return Twpp::badValue();
}

Result SimpleDs::setupMemXferGet(TW_IDENTITY&, TW_SETUPMEMXFER& data) {
    rs_host_log("SimpleDs::setupMemXferGet");
    std::optional<simple_ds::BmpHeader> header = simple_ds::readHeader(engine::currentImage());
    if (!header) return Twpp::bummer();
    const TW_UINT32 stride = header->stride();
    data.MinBufSize = stride;
    data.MaxBufSize = TW_UINT32(header->height) * stride;
    data.Preferred = data.MaxBufSize;
    return Twpp::success();
}

// One strip of whole rows per call, top row first, in red-green-blue order.
Result SimpleDs::imageMemXferGet(TW_IDENTITY& origin, TW_IMAGEMEMXFER& data) {
    rs_host_log("SimpleDs::imageMemXferGet start");
    if (xferPending == 0) {
        rs_host_log("seqError at SimpleDs::imageMemXferGet (1)");
        return Twpp::seqError();
    }
    TW_SETUPMEMXFER limits{};
    const Result setup = setupMemXferGet(origin, limits);
    if (setup.rc != TWRC_SUCCESS) return setup;
    const TW_UINT32 length = data.Memory.Length;
    if (length > limits.MaxBufSize || length < limits.MinBufSize) return Twpp::badValue();

    const std::vector<std::uint8_t>& image = engine::currentImage();
    const simple_ds::BmpHeader header = *simple_ds::readHeader(image);
    // Never serve rows that would lie outside the bytes (or a depth whose
    // pixels are not three bytes): refused before a byte is copied.
    if (!simple_ds::rowsInside(header, image.size())) return Twpp::bummer();
    const TW_UINT32 stride = header.stride();
    const TW_UINT32 height = TW_UINT32(header.height);
    const TW_UINT32 rowsLeft = rowsDone < height ? height - rowsDone : 0;
    const TW_UINT32 rows = std::min(rowsLeft, length / stride);
    if (rows == 0) {
        rs_host_log("seqError at SimpleDs::imageMemXferGet (2)");
        return Twpp::seqError();
    }

    // A buffer we cannot write through is refused before anything changes,
    // so the application can retry the same strip with a good one.
    StripDestination destination(data.Memory);
    std::uint8_t* out = destination.address();
    if (!out) return Twpp::badValue();

    data.Compression = TWCP_NONE;
    data.BytesPerRow = stride;
    data.Columns = TW_UINT32(header.width);
    data.Rows = rows;
    data.XOffset = 0;
    data.YOffset = rowsDone;
    data.BytesWritten = rows * stride;

    // Rows end the file bottom-up: image row y (from the top) starts at
    // size - (y + 1) x stride.
    for (TW_UINT32 i = 0; i < rows; ++i) {
        const std::size_t y = std::size_t(rowsDone) + i;
        const std::uint8_t* row = image.data() + image.size() - (y + 1) * stride;
        std::uint8_t* dst = out + std::size_t(i) * stride;
        std::memcpy(dst, row, stride);
        // Blue-green-red to red-green-blue; fill bytes after the last pixel
        // stay as copied.
        for (TW_UINT32 x = 0; x < TW_UINT32(header.width); ++x) std::swap(dst[3 * x], dst[3 * x + 2]);
    }

    rowsDone += rows;
    if (rowsDone >= height) {
        xferPending = 0;
        return Twpp::xferDone();
    }
    return Twpp::success();
}

// The picture as a packed DIB (the file without its 14-byte file header) in
// a new handle that belongs to the application. The handle the application
// left in its TW_HANDLE is appContainer and is not freed.
Result SimpleDs::imageNativeXferGet(TW_IDENTITY&, TW_HANDLE& data) {
    rs_host_log("SimpleDs::imageNativeXferGet start");
    if (xferPending == 0) {
        rs_host_log("seqError at SimpleDs::imageNativeXferGet");
        return Twpp::seqError();
    }
    const std::vector<std::uint8_t>& image = engine::currentImage();
    if (image.size() < simple_ds::kHeadersSize) return Twpp::bummer();
    const std::size_t size = image.size() - simple_ds::kFileHeaderSize;
    if (size > TW_UINT32(-1)) throw std::bad_alloc();

    // Filled before it is handed over, so a failure leaves the application's
    // TW_HANDLE and the pending transfer as they were.
    NewHandle dib(static_cast<TW_UINT32>(size));
    {
        void* address = memLock(dib.get());
        if (!address) throw std::bad_alloc();
        const Twpp::ContainerView locked(dib.get(), address);  // unlocks however the copy ends
        std::memcpy(address, image.data() + simple_ds::kFileHeaderSize, size);
    }

    data = dib.release();
    xferPending = 0;
    return Twpp::xferDone();
}
