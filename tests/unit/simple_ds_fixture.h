// Shared fixture of the SimpleDs unit tests: one source driven through
// call() the way the engine entry drives it (engineMutex held), a fake
// Data Source Manager that records notifications, counting memory functions,
// and the host log read back from a file.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "log.h"
#include "memory.h"
#include "simple_ds.h"
#include "test_env.h"
#include "transfer_image_fixtures.h"
#include "twain.h"

namespace sdtest {

// ---- memory ---------------------------------------------------------------

// Memory functions that keep every block they ever handed out (so no address
// is reused within a test), know which blocks the application allocated, and
// count locks, so a test can see leaks, frees of the application's handles
// and unbalanced locks.
class FakeMemory {
public:
    static FakeMemory& get() {
        static FakeMemory m;
        return m;
    }

    void reset() {
        blocks_.clear();
        failAllocations = 0;
        refuseLock.clear();
        badCalls = 0;
    }

    // A block the application owns, filled with `fill`.
    TW_HANDLE appAllocate(std::size_t size, std::uint8_t fill = 0) {
        TW_HANDLE h = make(size, /*app=*/true);
        std::memset(block(h).bytes.data(), fill, size);
        return h;
    }
    // The application frees a container or image it was handed.
    void appFree(TW_HANDLE h) { free(h); }

    std::size_t liveEngineBlocks() const {
        std::size_t n = 0;
        for (const auto& [h, b] : blocks_)
            if (!b->app && !b->freed) ++n;
        return n;
    }
    std::size_t engineAllocations() const {
        std::size_t n = 0;
        for (const auto& [h, b] : blocks_)
            if (!b->app) ++n;
        return n;
    }
    bool known(TW_HANDLE h) const { return blocks_.count(h) != 0; }
    bool freed(TW_HANDLE h) const { return known(h) && blocks_.at(h)->freed; }
    int locks(TW_HANDLE h) const { return blocks_.at(h)->locks; }
    std::vector<std::uint8_t>& bytes(TW_HANDLE h) { return block(h).bytes; }

    int failAllocations = 0;              // the next n allocations answer null
    std::vector<TW_HANDLE> refuseLock;    // handles whose lock yields null
    int badCalls = 0;                     // free/lock/unlock of unknown or freed handles

    static TW_HANDLE TW_CALLINGSTYLE allocate(TW_UINT32 size) {
        FakeMemory& m = get();
        if (m.failAllocations > 0) {
            --m.failAllocations;
            return nullptr;
        }
        return m.make(size, /*app=*/false);
    }
    static void TW_CALLINGSTYLE free(TW_HANDLE h) {
        FakeMemory& m = get();
        if (!m.known(h) || m.blocks_[h]->freed) {
            ++m.badCalls;
            return;
        }
        m.blocks_[h]->freed = true;
    }
    static TW_MEMREF TW_CALLINGSTYLE lock(TW_HANDLE h) {
        FakeMemory& m = get();
        for (TW_HANDLE r : m.refuseLock)
            if (r == h) return nullptr;
        if (!m.known(h) || m.blocks_[h]->freed) {
            ++m.badCalls;
            return nullptr;
        }
        ++m.blocks_[h]->locks;
        return m.blocks_[h]->bytes.data();
    }
    static void TW_CALLINGSTYLE unlock(TW_HANDLE h) {
        FakeMemory& m = get();
        if (!m.known(h) || m.blocks_[h]->locks == 0) {
            ++m.badCalls;
            return;
        }
        --m.blocks_[h]->locks;
    }

    static engine::MemoryFunctions table() { return {allocate, free, lock, unlock}; }

private:
    struct Block {
        std::vector<std::uint8_t> bytes;
        bool app = false;
        bool freed = false;
        int locks = 0;
    };
    Block& block(TW_HANDLE h) { return *blocks_.at(h); }
    TW_HANDLE make(std::size_t size, bool app) {
        auto b = std::make_unique<Block>();
        // Never zero-filled on purpose: the engine must write every field.
        b->bytes.assign(size, 0x5A);
        b->app = app;
        TW_HANDLE h = b.get();
        blocks_[h] = std::move(b);
        return h;
    }
    std::map<TW_HANDLE, std::unique_ptr<Block>> blocks_;
};

// ---- containers as the application sees them -----------------------------

struct Container {
    TW_UINT16 conType = 0;
    TW_UINT16 itemType = 0;
    std::vector<TW_UINT32> items;  // one value: {Item}; lists: each item zero-extended
    TW_UINT32 currentIndex = 0;
    TW_UINT32 defaultIndex = 0;
    std::size_t bytes = 0;         // size of the block
};

inline TW_UINT32 u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    TW_UINT32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline TW_UINT16 u16At(const std::vector<std::uint8_t>& b, std::size_t at) {
    TW_UINT16 v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
inline std::size_t itemSize(TW_UINT16 type) {
    return (type == TWTY_INT32 || type == TWTY_FIX32 || type == TWTY_UINT32) ? 4 : 2;
}

// Reads the container of a capability record without locking it.
inline Container readContainer(const TW_CAPABILITY& cap) {
    Container c;
    c.conType = cap.ConType;
    const std::vector<std::uint8_t>& b = FakeMemory::get().bytes(cap.hContainer);
    c.bytes = b.size();
    c.itemType = u16At(b, 0);
    const std::size_t size = itemSize(c.itemType);
    auto list = [&](std::size_t first, TW_UINT32 n) {
        for (TW_UINT32 i = 0; i < n; ++i)
            c.items.push_back(size == 4 ? u32At(b, first + i * 4) : u16At(b, first + i * 2));
    };
    switch (cap.ConType) {
    case TWON_ONEVALUE: c.items.push_back(u32At(b, 2)); break;
    case TWON_ENUMERATION:
        c.currentIndex = u32At(b, 6);
        c.defaultIndex = u32At(b, 10);
        list(14, u32At(b, 2));
        break;
    case TWON_ARRAY: list(6, u32At(b, 2)); break;
    default: break;
    }
    return c;
}

// Containers the application builds for a SET. Values are given in their
// 32-bit field form (TW_FIX32: Whole low, Frac high).
inline TW_CAPABILITY appOneValue(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT32 item) {
    TW_HANDLE h = FakeMemory::get().appAllocate(6);
    auto& b = FakeMemory::get().bytes(h);
    std::memcpy(b.data(), &itemType, 2);
    std::memcpy(b.data() + 2, &item, 4);
    return TW_CAPABILITY{cap, TWON_ONEVALUE, h};
}
inline TW_CAPABILITY appEnumeration(TW_UINT16 cap, TW_UINT16 itemType, const std::vector<TW_UINT32>& items,
                                    TW_UINT32 current, TW_UINT32 def = 0) {
    const std::size_t size = itemSize(itemType);
    TW_HANDLE h = FakeMemory::get().appAllocate(14 + items.size() * size);
    auto& b = FakeMemory::get().bytes(h);
    TW_UINT32 n = static_cast<TW_UINT32>(items.size());
    std::memcpy(b.data(), &itemType, 2);
    std::memcpy(b.data() + 2, &n, 4);
    std::memcpy(b.data() + 6, &current, 4);
    std::memcpy(b.data() + 10, &def, 4);
    for (std::size_t i = 0; i < items.size(); ++i) std::memcpy(b.data() + 14 + i * size, &items[i], size);
    return TW_CAPABILITY{cap, TWON_ENUMERATION, h};
}
inline TW_CAPABILITY appRange(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT32 current) {
    TW_HANDLE h = FakeMemory::get().appAllocate(22, 0);
    auto& b = FakeMemory::get().bytes(h);
    std::memcpy(b.data(), &itemType, 2);
    std::memcpy(b.data() + 18, &current, 4);
    return TW_CAPABILITY{cap, TWON_RANGE, h};
}
inline TW_CAPABILITY appArray(TW_UINT16 cap, TW_UINT16 itemType, const std::vector<TW_UINT32>& items) {
    const std::size_t size = itemSize(itemType);
    TW_HANDLE h = FakeMemory::get().appAllocate(6 + items.size() * size);
    auto& b = FakeMemory::get().bytes(h);
    TW_UINT32 n = static_cast<TW_UINT32>(items.size());
    std::memcpy(b.data(), &itemType, 2);
    std::memcpy(b.data() + 2, &n, 4);
    for (std::size_t i = 0; i < items.size(); ++i) std::memcpy(b.data() + 6 + i * size, &items[i], size);
    return TW_CAPABILITY{cap, TWON_ARRAY, h};
}

constexpr TW_UINT32 fix32Field(TW_INT16 whole, TW_UINT16 frac) {
    return TW_UINT32(TW_UINT16(whole)) | (TW_UINT32(frac) << 16);
}

// ---- images ---------------------------------------------------------------

struct Rgb {
    std::uint8_t r, g, b;
};
using PixelFn = std::function<Rgb(int x, int y)>;  // y counted from the top

inline TW_UINT32 strideOf(TW_INT32 width) { return (24u * TW_UINT32(width) + 31u) / 32u * 4u; }

// A 24-bit bottom-up BMP file; fill bytes at the end of each row get `fill`.
inline std::vector<std::uint8_t> makeBmp(TW_INT32 width, TW_INT32 height, const PixelFn& pixel,
                                         std::uint8_t fill = 0) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(3 * std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb p = pixel(x, y);
            rgb.insert(rgb.end(), {p.r, p.g, p.b});
        }
    return fixtures::bmp24(width, height, rgb, fill);
}

// Every channel of every pixel tells where it came from.
inline Rgb patterned(int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x + 2 * y + 1), static_cast<std::uint8_t>(3 * y + 7),
               static_cast<std::uint8_t>(5 * x + y + 11)};
}

// ---- the host log ---------------------------------------------------------

// The texts the engine passed to rs_host_log, read back from a log file in a
// folder of our own. start() (re)installs the logger there, so a logger that
// something else installed in between does not hide the texts.
class HostLog {
public:
    void start() {
        lumenfeed::log::LoggerSettings settings;
        settings.folder = folder().path();
        settings.basename = "simple_ds";
        auto installed = lumenfeed::log::setup_logger(settings);
        ASSERT_TRUE(installed) << "logger could not be installed";
        handle_ = std::move(installed.value());
        offset_ = currentText().size();
    }
    // "host: " texts since start(), in order.
    std::vector<std::string> texts() const {
        lumenfeed::log::flush();
        std::string all = currentText();
        std::istringstream lines(all.substr(std::min(offset_, all.size())));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            auto at = line.find("host: ");
            if (at != std::string::npos) out.push_back(line.substr(at + 6));
        }
        return out;
    }

private:
    static testenv::TempDir& folder() {
        static testenv::TempDir dir("sdlog");
        return dir;
    }
    static std::string currentText() {
        std::ifstream in(folder().path() / "simple_ds_rCURRENT.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    lumenfeed::log::LoggerHandle handle_;
    std::size_t offset_ = 0;
};

// ---- the manager ----------------------------------------------------------

struct Notice {
    TW_UINT16 msg;
    TW_UINT32 originId;
    TW_UINT32 destId;
    TW_UINT32 dg;
    TW_UINT16 dat;
    bool dataNull;
    TW_UINT16 stateDuring;  // the source's state while the manager had the call
};

// A DSM_Entry that records what the source sends, answers with `answer`,
// and runs `onNotify` inside the call (for hosts that call back in).
class FakeManager {
public:
    static FakeManager& get() {
        static FakeManager m;
        return m;
    }
    void reset() {
        notices.clear();
        answer = TWRC_SUCCESS;
        onNotify = nullptr;
        stateProbe = nullptr;
    }

    std::vector<Notice> notices;
    TW_UINT16 answer = TWRC_SUCCESS;
    std::function<void(TW_UINT16 msg)> onNotify;
    std::function<TW_UINT16()> stateProbe;

    static TW_UINT16 TW_CALLINGSTYLE entry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                                           TW_UINT16 msg, TW_MEMREF data) {
        FakeManager& m = get();
        m.notices.push_back(Notice{msg, origin ? origin->Id : 0xFFFFFFFFu, dest ? dest->Id : 0xFFFFFFFFu, dg, dat,
                                   data == nullptr, m.stateProbe ? m.stateProbe() : TW_UINT16(0)});
        if (m.onNotify) m.onNotify(msg);
        return m.answer;
    }
};

// ---- the fixture ----------------------------------------------------------

inline constexpr TW_UINT32 kAppId = 3;
inline constexpr TW_UINT32 kSourceId = 7;

class SimpleDsTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedMemory_ = engine::memoryFunctions();
        savedEntry_ = engine::dsmEntry;
        FakeMemory::get().reset();
        FakeManager::get().reset();
        engine::memoryFunctions() = FakeMemory::table();
        engine::dsmEntry = &FakeManager::entry;
        app.Id = kAppId;
        std::strcpy(app.ProductName, "Unit host");
        ds = std::make_unique<SimpleDs>();
        FakeManager::get().stateProbe = [this] { return ds ? ds->currentState() : TW_UINT16(0); };
        open();
    }

    void TearDown() override {
        ds.reset();
        FakeManager::get().reset();
        EXPECT_EQ(FakeMemory::get().badCalls, 0) << "free/lock/unlock of a handle that was not live";
        engine::memoryFunctions() = savedMemory_;
        engine::dsmEntry = savedEntry_;
    }

    void open() {
        TW_IDENTITY source{};
        source.Id = kSourceId;
        std::strcpy(source.ProductName, "lumenfeed");
        ASSERT_EQ(call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source).rc, TWRC_SUCCESS);
        ASSERT_EQ(state(), 4);
    }

    // As the engine entry calls: with engineMutex held.
    Twpp::Result call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
        std::lock_guard lock(engine::engineMutex());
        return ds->call(&app, dg, dat, msg, data);
    }
    Twpp::Result cap(TW_UINT16 msg, TW_CAPABILITY& c) { return call(DG_CONTROL, DAT_CAPABILITY, msg, &c); }
    Twpp::Result enable(bool showUI = false) {
        TW_USERINTERFACE ui{static_cast<TW_BOOL>(showUI ? 1 : 0), 0, nullptr};
        return call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    }
    Twpp::Result disable() {
        TW_USERINTERFACE ui{0, 0, nullptr};
        return call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    }
    Twpp::Result endXfer() {
        TW_PENDINGXFERS p{};
        return call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
    }
    TW_UINT16 pendingCount() {
        TW_PENDINGXFERS p{0xEEEE, {0}};
        EXPECT_EQ(call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p).rc, TWRC_SUCCESS);
        return p.Count;
    }
    TW_UINT16 state() const { return ds->currentState(); }
    static void setImage(std::vector<std::uint8_t> image) {
        std::lock_guard lock(engine::engineMutex());
        engine::currentImage() = std::move(image);
    }

    TW_IDENTITY app{};
    std::unique_ptr<SimpleDs> ds;

private:
    engine::MemoryFunctions savedMemory_{};
    DSMENTRYPROC savedEntry_ = nullptr;
};

inline std::string describe(const Twpp::Result& r) {
    return "rc " + std::to_string(r.rc) + " cc " + std::to_string(r.status.ConditionCode);
}

}  // namespace sdtest
