// Times, in one Windows process (run it under Wine), what a host pays for the
// log: one record, and a memory transfer of a 24 MP picture in 64 KiB strips
// (two records per strip) against the copy with the red/blue swap that any
// memory transfer has to do. The engine runs in-process through DS_Entry, so
// the records go through the installed file logger as in the shipped DLL.
//
//   log_xfer_bench [RUNS] [WIDTH] [HEIGHT]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine.h"
#include "log.h"
#include "services.h"
#include "twain.h"
#include "transfer_image_fixtures.h"
#include "twain_host.h"

extern "C" TW_UINT16 TW_CALLINGSTYLE DS_Entry(TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}


// What the transfer itself must do with the bytes: copy each row top-down
// into the destination and swap blue and red. dest_size 0: one buffer for the
// whole picture; otherwise strips of whole rows into one reused buffer.
double copy_swap(const std::vector<std::uint8_t>& bmp, int width, int height, std::size_t dest_size) {
    const std::size_t stride = (3 * std::size_t(width) + 3) / 4 * 4;
    const std::size_t rows_per = dest_size ? std::max<std::size_t>(1, dest_size / stride) : height;
    static std::vector<std::uint8_t> dest;
    dest.assign(rows_per * stride, 0);
    auto start = Clock::now();
    for (std::size_t y = 0; y < std::size_t(height); ++y) {
        std::uint8_t* dst = dest.data() + (y % rows_per) * stride;
        std::memcpy(dst, bmp.data() + bmp.size() - (y + 1) * stride, stride);
        for (int x = 0; x < width; ++x) std::swap(dst[3 * x], dst[3 * x + 2]);
    }
    double s = seconds_since(start);
    volatile std::uint8_t keep = dest[dest.size() / 2];
    (void)keep;
    return s;
}

double plain_copy(const std::vector<std::uint8_t>& bmp) {
    static std::vector<std::uint8_t> dest;
    dest.assign(bmp.size(), 0);
    auto start = Clock::now();
    std::memcpy(dest.data(), bmp.data(), bmp.size());
    double s = seconds_since(start);
    volatile std::uint8_t keep = dest[dest.size() / 2];
    (void)keep;
    return s;
}

// One memory transfer of the current picture with buffers of `length` bytes
// (0: the preferred size); the time from the first strip to TWRC_XFERDONE.
double memory_transfer(testhost::Host& host, TW_UINT32 length, int* strips) {
    if (host.enable(false) != TWRC_SUCCESS) {
        std::fprintf(stderr, "enabling failed\n");
        std::exit(1);
    }
    TW_SETUPMEMXFER setup{};
    host.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
    if (length == 0) length = setup.Preferred;
    std::vector<std::uint8_t> buffer(length);
    *strips = 0;
    TW_UINT16 rc = TWRC_SUCCESS;
    auto start = Clock::now();
    while (rc == TWRC_SUCCESS) {
        TW_IMAGEMEMXFER strip{};
        strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        strip.Memory.Length = length;
        strip.Memory.TheMem = buffer.data();
        rc = host.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
        ++*strips;
    }
    double s = seconds_since(start);
    if (rc != TWRC_XFERDONE) {
        std::fprintf(stderr, "memory transfer failed with %u\n", unsigned(rc));
        std::exit(1);
    }
    TW_PENDINGXFERS pending{};
    host.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    host.disable();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int width = argc > 2 ? std::atoi(argv[2]) : 6000;
    const int height = argc > 3 ? std::atoi(argv[3]) : 4000;

    testhost::Host host(DS_Entry, 1);
    if (host.setEntryPoint() != TWRC_SUCCESS || host.open() != TWRC_SUCCESS) {
        std::fprintf(stderr, "cannot open the source in-process\n");
        return 1;
    }

    // A record: the engine's texts go through rs_host_log into the file.
    constexpr int kRecords = 4000;
    std::vector<double> record_us, clock_us;
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < kRecords; ++i) rs_host_log("log_xfer_bench record");
        record_us.push_back(seconds_since(start) / kRecords * 1e6);
        start = Clock::now();
        for (int i = 0; i < kRecords; ++i) lumenfeed::log::to_local_time(std::chrono::system_clock::now());
        clock_us.push_back(seconds_since(start) / kRecords * 1e6);
    }

    std::vector<std::uint8_t> bmp = fixtures::bmp24(width, height, fixtures::noise(std::size_t(width) * height * 3, 7));
    {
        std::lock_guard lock(engine::engineMutex());
        engine::currentImage() = bmp;
    }
    std::vector<double> strips64, preferred, swap64, swap_whole, copy;
    int strip_count = 0, preferred_count = 0;
    for (int r = 0; r < runs; ++r) {
        strips64.push_back(memory_transfer(host, 64 * 1024, &strip_count));
        preferred.push_back(memory_transfer(host, 0, &preferred_count));
        swap64.push_back(copy_swap(bmp, width, height, 64 * 1024));
        swap_whole.push_back(copy_swap(bmp, width, height, 0));
        copy.push_back(plain_copy(bmp));
    }
    host.close();

    const double s64 = median(strips64), pref = median(preferred), sw64 = median(swap64), sww = median(swap_whole),
                 cp = median(copy);
    std::printf("median of %d runs, %dx%d picture (%zu bytes)\n", runs, width, height, bmp.size());
    std::printf("log record:            %8.2f us  (local time alone %.2f us)\n", median(record_us),
                median(clock_us));
    std::printf("64 KiB strips:         %8.1f ms  (%d strips)\n", s64 * 1e3, strip_count);
    std::printf("preferred buffer:      %8.1f ms  (%d strip)\n", pref * 1e3, preferred_count);
    std::printf("copy+swap, 64 KiB:     %8.1f ms\n", sw64 * 1e3);
    std::printf("copy+swap, whole:      %8.1f ms\n", sww * 1e3);
    std::printf("memcpy of the file:    %8.1f ms\n", cp * 1e3);
    std::printf("ratio 64 KiB strips / copy+swap 64 KiB:  %6.2fx\n", s64 / sw64);
    std::printf("ratio 64 KiB strips / copy+swap whole:   %6.2fx\n", s64 / sww);
    std::printf("ratio preferred / copy+swap whole:       %6.2fx\n", pref / sww);
    std::printf("ratio 64 KiB strips / memcpy:            %6.2fx\n", s64 / cp);
    return 0;
}
