// Random sequences of triplets through the engine entry, as several host
// applications in one process might send them: null origins and data,
// capability containers of any bytes in blocks of exactly their size, memory
// transfers into exact-size buffers of any length, allocations that fail, a
// manager that calls back in from inside notifications, and the runtime's
// scan and cancel at any moment. The runtime services are stand-ins here.
//
// Checked all along: every open source stays in states 3 to 7; notifications
// go out only in the states that admit them; no floating-point operation is
// invalid; the engine never frees, and never leaves locked, a handle the
// application owns; after every triplet each block the engine allocated was
// freed or handed to the application. At the end of the input every source
// is closed the way a host would, and nothing is left over.
//
// Input: a sequence of operations; byte 0 of each picks the operation (low
// four bits), the application (bits 4-5: three identities, or a null origin)
// and a null data pointer (bit 6); its arguments follow.
#include <algorithm>
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "engine.h"
#include "memory.h"
#include "services.h"
#include "twain.h"
#include "simple_ds_bmp.h"
#include "twpp/capability.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "triplet fuzz: %s\n", what);
    std::abort();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    std::uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (std::uint32_t(u16()) << 16); }
    void fill(void* out, std::size_t n) {
        auto* o = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < n; ++i) o[i] = u8();
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// ---- memory: every block any of the memory functions handed out ----------

enum class Kind { Native, Calloc };
enum class Owner { Engine, App };

struct Block {
    Kind kind;
    Owner owner;
    void* data;
    std::uint32_t size;
    int locks = 0;
};

struct Memory {
    std::map<TW_HANDLE, Block> blocks;
    int failNext = 0;             // the next n engine allocations answer null
    Kind current = Kind::Native;  // whose functions the engine uses now
};
Memory& memory() {
    static Memory m;
    return m;
}

const engine::MemoryFunctions& nativeTable() {
    static const engine::MemoryFunctions table = engine::defaultMemoryFunctions();
    return table;
}

// The longest container header, then the most items of at most 4 bytes the
// engine reads from a block whose size it cannot tell.
constexpr std::size_t kFarthestUnsizedRead = 22 + 4 * std::size_t(Twpp::kMaxItemsOfUnsizedList);

TW_HANDLE rawAllocate(Kind kind, TW_UINT32 size, Owner owner) {
    TW_HANDLE handle = nullptr;
    void* data = nullptr;
    if (kind == Kind::Native) {
        handle = nativeTable().allocate(size);
        if (handle != nullptr) {
            data = nativeTable().lock(handle);
            nativeTable().unlock(handle);
        }
    } else {
        // A manager on calloc whose lock returns the pointer: the handle is
        // the block. Its size cannot be asked, so a header that lies within
        // the engine's cap on list lengths is read, not refused: the
        // application's blocks get room behind them for the farthest such
        // read, so that only reads beyond it show up as faults.
        const std::size_t slack = owner == Owner::App ? kFarthestUnsizedRead : 0;
        data = std::calloc(std::size_t(size) + slack + (size == 0 ? 1 : 0), 1);
        handle = data;
    }
    if (handle == nullptr) return nullptr;
    memory().blocks[handle] = Block{kind, owner, data, size};
    return handle;
}

void rawFree(TW_HANDLE handle) {
    auto it = memory().blocks.find(handle);
    if (it == memory().blocks.end()) fail("free of a handle never allocated or already freed");
    const Kind kind = it->second.kind;
    memory().blocks.erase(it);
    if (kind == Kind::Native) {
        nativeTable().free(handle);
    } else {
        std::free(handle);
    }
}

Block& known(TW_HANDLE handle, Kind kind, const char* what) {
    auto it = memory().blocks.find(handle);
    if (it == memory().blocks.end()) fail(what);
    if (it->second.kind != kind) fail("a block went to the other manager's functions");
    return it->second;
}

template <Kind K>
TW_HANDLE TW_CALLINGSTYLE allocateWith(TW_UINT32 size) {
    if (memory().failNext > 0) {
        --memory().failNext;
        return nullptr;
    }
    return rawAllocate(K, size, Owner::Engine);
}

template <Kind K>
void TW_CALLINGSTYLE freeWith(TW_HANDLE handle) {
    Block& b = known(handle, K, "free of a handle never allocated or already freed");
    if (b.owner == Owner::App) fail("an application's handle was freed");
    if (b.locks != 0) fail("a locked block was freed");
    rawFree(handle);
}

template <Kind K>
TW_MEMREF TW_CALLINGSTYLE lockWith(TW_HANDLE handle) {
    Block& b = known(handle, K, "lock of a handle never allocated or already freed");
    ++b.locks;
    return b.data;
}

template <Kind K>
void TW_CALLINGSTYLE unlockWith(TW_HANDLE handle) {
    Block& b = known(handle, K, "unlock of a handle never allocated or already freed");
    if (b.locks == 0) fail("unlock without a lock");
    --b.locks;
}

// The engine's defaults stand for GlobalAlloc: blocks of the native table,
// whose size the engine can ask.
engine::MemoryFunctions defaultsOfThisRun() {
    return {allocateWith<Kind::Native>, freeWith<Kind::Native>, lockWith<Kind::Native>, unlockWith<Kind::Native>,
            nativeTable().size};
}

// A block the application allocates with the manager in use and fills.
TW_HANDLE appBlock(std::uint32_t size, Input& in) {
    TW_HANDLE h = rawAllocate(memory().current, size, Owner::App);
    if (h == nullptr) fail("the application's allocation failed");
    in.fill(memory().blocks[h].data, size);
    return h;
}

// A handle in an answer: a block the engine allocated, now the application's.
void handedOver(TW_HANDLE handle) {
    auto it = memory().blocks.find(handle);
    if (it == memory().blocks.end()) fail("an answer holds a handle nobody allocated");
    if (it->second.owner == Owner::App) return;  // one the application passed in
    it->second.owner = Owner::App;
}

void freeApplicationBlocks() {
    std::vector<TW_HANDLE> mine;
    for (const auto& [h, b] : memory().blocks)
        if (b.owner == Owner::App) mine.push_back(h);
    for (TW_HANDLE h : mine) rawFree(h);
}

// ---- the runtime's side ----------------------------------------------------

struct Runtime {
    bool mainLoop = false;        // started by an enabling with user interface
    CallbacksRef callbacks;       // the DS main thread's reference
    // The next picture rs_read_image gives: a whole BMP of these dimensions,
    // or, when `rows` is set, these header fields over that many bytes.
    std::int32_t width = 8, height = 6;
    std::uint16_t bitCount = 24;
    std::optional<std::size_t> rows;
    bool identityFails = false;
};
Runtime& runtime() {
    static Runtime r;
    return r;
}

ImageBytes bmp(std::int32_t width, std::int32_t height, std::uint16_t bitCount = 24,
               std::optional<std::size_t> rows = std::nullopt) {
    const std::uint32_t stride = (24u * std::uint32_t(width) + 31u) / 32u * 4u;
    ImageBytes out(54 + (rows ? *rows : std::size_t(stride) * std::size_t(height)), 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<std::uint32_t>(out.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    out[26] = 1;
    std::memcpy(out.data() + 28, &bitCount, 2);
    for (std::size_t i = 54; i < out.size(); i += 7) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

// ---- the manager and the applications --------------------------------------

constexpr int kApps = 3;
TW_IDENTITY g_apps[kApps];
int g_depth = 0;      // notifications being delivered right now
Input* g_in = nullptr;

TW_UINT16 stateOf(TW_UINT32 appId) {
    for (const auto& [id, state] : engine::openSourceStates())
        if (id == appId) return state;
    return 0;
}

void checkStates() {
    for (const auto& [id, state] : engine::openSourceStates())
        if (state < 3 || state > 7) fail("a source left states 3 to 7");
}

void runOperation(Input& in, bool nested);

TW_UINT16 TW_CALLINGSTYLE managerEntry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                                       TW_UINT16 msg, TW_MEMREF data) {
    if (origin == nullptr || dest == nullptr) fail("a notification without its identities");
    if (dg != DG_CONTROL || dat != DAT_NULL || data != nullptr) fail("a notification that is no DAT_NULL");
    const TW_UINT16 state = stateOf(dest->Id);
    if (msg == MSG_XFERREADY) {
        if (state != 5) fail("MSG_XFERREADY outside state 5");
    } else if (msg == MSG_CLOSEDSREQ) {
        if (state < 5 || state > 7) fail("MSG_CLOSEDSREQ outside states 5 to 7");
    } else {
        fail("a notification the source never sends");
    }
    Input& in = *g_in;
    const std::uint8_t how = in.u8();
    // The host calls back in from inside the notification, a few triplets.
    if (g_depth < 2) {
        ++g_depth;
        for (int i = 0; i < (how & 3); ++i) runOperation(in, true);
        --g_depth;
    }
    return (how & 0x80) ? TWRC_FAILURE : TWRC_SUCCESS;
}

// As DS_Entry: MSG_CLOSEDS stops the main loop first, whoever sends it.
TW_UINT16 entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    if (dg == DG_CONTROL && dat == DAT_IDENTITY && msg == MSG_CLOSEDS) {
        runtime().mainLoop = false;
        runtime().callbacks.reset();
    }
    const TW_UINT16 rc = sourceEntry(origin, dg, dat, msg, data);
    checkStates();
    return rc;
}

// The runtime's scan or cancel: the DS main thread takes the callbacks out,
// runs one of them and releases them.
void runCallback(bool scan) {
    CallbacksRef taken = std::move(runtime().callbacks);
    if (!taken) return;
    if (scan) {
        getCallbacks(taken).scan();
    } else {
        getCallbacks(taken).cancel();
    }
    releaseCallbacks(taken);
    checkStates();
}

constexpr TW_UINT16 kCaps[] = {CAP_SUPPORTEDCAPS, CAP_UICONTROLLABLE, CAP_DEVICEONLINE, CAP_XFERCOUNT,
                               ICAP_COMPRESSION, ICAP_BITDEPTH, ICAP_BITORDER, ICAP_PLANARCHUNKY,
                               ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_PIXELFLAVOR, ICAP_PIXELTYPE,
                               ICAP_UNITS, ICAP_XFERMECH, ICAP_XRESOLUTION, ICAP_YRESOLUTION,
                               ICAP_XNATIVERESOLUTION, ICAP_YNATIVERESOLUTION};
constexpr TW_UINT16 kCapMsgs[] = {MSG_GET,      MSG_GETCURRENT, MSG_GETDEFAULT, MSG_SET,
                                  MSG_RESET,    MSG_RESETALL,   MSG_QUERYSUPPORT, MSG_GETHELP,
                                  MSG_GETLABEL, MSG_SETCONSTRAINT, MSG_GETFIRST, MSG_GETLABELENUM};
constexpr TW_UINT16 kConTypes[] = {TWON_ONEVALUE, TWON_ENUMERATION, TWON_ARRAY, TWON_RANGE, TWON_DONTCARE16, 0};
constexpr TW_UINT16 kItemTypes[] = {TWTY_UINT16, TWTY_INT16, TWTY_FIX32, TWTY_BOOL, TWTY_INT32, TWTY_HANDLE};

void capabilityOperation(Input& in, TW_IDENTITY* origin, bool nullData) {
    const std::uint8_t a = in.u8();
    const std::uint8_t b = in.u8();
    TW_UINT16 id = (a & 0x80) ? in.u16() : kCaps[a % std::size(kCaps)];
    const TW_UINT16 msg = kCapMsgs[b % std::size(kCapMsgs)];
    auto cap = std::make_unique<TW_CAPABILITY>();
    cap->Cap = id;
    cap->ConType = kConTypes[(b >> 4) % std::size(kConTypes)];
    cap->hContainer = nullptr;
    std::vector<std::uint8_t> sentBytes;
    if (in.u8() & 1) {
        // Any bytes in a block of exactly their size; a plausible header
        // first, when asked, so that deeper reads are reached.
        const std::uint8_t shape = in.u8();
        const std::uint32_t size = (shape & 0x80) ? in.u16() % 4200 : shape % 48;
        cap->hContainer = appBlock(size, in);
        auto* p = static_cast<std::uint8_t*>(memory().blocks[cap->hContainer].data);
        if ((shape & 0x40) && size >= 2) {
            const TW_UINT16 type = kItemTypes[shape % std::size(kItemTypes)];
            std::memcpy(p, &type, 2);
            if (size >= 10 && (shape & 0x20)) {
                const std::uint32_t n = (size >= 14 ? (size - 14) / 2 : 0) & 0xFF;
                const std::uint32_t current = n == 0 ? 0 : in.u8() % n;
                std::memcpy(p + 2, &n, 4);
                std::memcpy(p + 6, &current, 4);
            }
        }
        sentBytes.assign(p, p + size);
    }
    const TW_HANDLE sent = cap->hContainer;
    entry(origin, DG_CONTROL, DAT_CAPABILITY, msg, nullData ? nullptr : cap.get());
    if (sent != nullptr) {
        // The application's block stays the application's, unchanged.
        auto it = memory().blocks.find(sent);
        if (it == memory().blocks.end()) fail("the application's container went away");
        if (!sentBytes.empty() && std::memcmp(it->second.data, sentBytes.data(), sentBytes.size()) != 0)
            fail("the application's container was written");
    }
    if (cap->hContainer != nullptr && cap->hContainer != sent) handedOver(cap->hContainer);
}

void memoryTransfer(Input& in, TW_IDENTITY* origin, bool nullData) {
    // Lengths around the current image's rows, or any.
    std::uint32_t stride = 1;
    if (auto header = simple_ds::readHeader(engine::currentImage())) stride = std::max<TW_UINT32>(header->stride(), 1);
    const std::uint8_t how = in.u8();
    std::uint32_t length;
    switch (how & 3) {
    case 0: length = stride * (1 + in.u8() % 4); break;
    case 1: length = stride + in.u8() % 8; length = length > 4 ? length - 4 : 0; break;
    case 2: length = in.u16(); break;
    default: length = in.u32() % (1u << 16); break;
    }
    length %= 1u << 25;
    auto xfer = std::make_unique<TW_IMAGEMEMXFER>();
    in.fill(xfer.get(), sizeof *xfer);
    xfer->Memory.Length = length;
    std::unique_ptr<std::uint8_t[]> buffer;
    TW_HANDLE handle = nullptr;
    if (how & 4) {
        xfer->Memory.Flags = TWMF_APPOWNS | TWMF_HANDLE;
        handle = rawAllocate(memory().current, length, Owner::App);
        xfer->Memory.TheMem = handle;
    } else if (how & 8) {
        xfer->Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        xfer->Memory.TheMem = nullptr;
    } else {
        xfer->Memory.Flags = (how & 16) ? in.u32() & ~TWMF_HANDLE : TWMF_APPOWNS | TWMF_POINTER;
        buffer.reset(new std::uint8_t[length == 0 ? 1 : length]);  // exactly the length
        xfer->Memory.TheMem = buffer.get();
    }
    entry(origin, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, nullData ? nullptr : xfer.get());
    if (handle != nullptr) rawFree(handle);
}

// This host's DAT_ENTRYPOINT record; without a manager entry when asked (a
// host may send one: the source stores what it is given).
std::unique_ptr<TW_ENTRYPOINT> entryPoint(Kind kind, bool withManager) {
    auto ep = std::make_unique<TW_ENTRYPOINT>();
    ep->Size = sizeof *ep;
    ep->DSM_Entry = withManager ? &managerEntry : nullptr;
    if (kind == Kind::Native) {
        ep->DSM_MemAllocate = allocateWith<Kind::Native>;
        ep->DSM_MemFree = freeWith<Kind::Native>;
        ep->DSM_MemLock = lockWith<Kind::Native>;
        ep->DSM_MemUnlock = unlockWith<Kind::Native>;
    } else {
        ep->DSM_MemAllocate = allocateWith<Kind::Calloc>;
        ep->DSM_MemFree = freeWith<Kind::Calloc>;
        ep->DSM_MemLock = lockWith<Kind::Calloc>;
        ep->DSM_MemUnlock = unlockWith<Kind::Calloc>;
    }
    return ep;
}

void runOperation(Input& in, bool nested) {
    const std::uint8_t op = in.u8();
    const int who = (op >> 4) & 3;
    TW_IDENTITY* origin = who < kApps ? &g_apps[who] : nullptr;
    const bool nullData = (op & 0x40) != 0;
    auto control = [&](TW_UINT16 dat, TW_UINT16 msg, void* data) {
        return entry(origin, DG_CONTROL, dat, msg, nullData ? nullptr : data);
    };
    switch (op & 0x0F) {
    case 0: {  // DAT_ENTRYPOINT: this host's manager and its memory functions
        if (nested) return;  // the memory functions stay put inside a triplet
        const std::uint8_t a = in.u8();
        const Kind kind = (a & 1) ? Kind::Calloc : Kind::Native;
        auto ep = entryPoint(kind, (a & 2) == 0);
        if (control(DAT_ENTRYPOINT, MSG_SET, ep.get()) == TWRC_SUCCESS) memory().current = kind;
        return;
    }
    case 1: {  // MSG_OPENDS with the identity the manager gives the source
        auto source = std::make_unique<TW_IDENTITY>();
        std::memset(source.get(), 0, sizeof *source);
        source->Id = 100 + static_cast<TW_UINT32>(who);
        control(DAT_IDENTITY, MSG_OPENDS, source.get());
        return;
    }
    case 2: {
        auto identity = std::make_unique<TW_IDENTITY>();
        std::memset(identity.get(), 0, sizeof *identity);
        control(DAT_IDENTITY, (in.u8() & 1) ? MSG_CLOSEDS : MSG_GET, identity.get());
        return;
    }
    case 3: {
        auto ui = std::make_unique<TW_USERINTERFACE>();
        ui->ShowUI = in.u8() & 1;
        ui->ModalUI = 0;
        ui->hParent = nullptr;
        constexpr TW_UINT16 msgs[] = {MSG_ENABLEDS, MSG_DISABLEDS, MSG_ENABLEDSUIONLY, MSG_DISABLEDS};
        control(DAT_USERINTERFACE, msgs[in.u8() % 4], ui.get());
        return;
    }
    case 4: capabilityOperation(in, origin, nullData); return;
    case 5: {
        auto pending = std::make_unique<TW_PENDINGXFERS>();
        in.fill(pending.get(), sizeof *pending);
        constexpr TW_UINT16 msgs[] = {MSG_GET, MSG_ENDXFER, MSG_RESET, MSG_STOPFEEDER};
        control(DAT_PENDINGXFERS, msgs[in.u8() % 4], pending.get());
        return;
    }
    case 6: {
        auto info = std::make_unique<TW_IMAGEINFO>();
        in.fill(info.get(), sizeof *info);
        entry(origin, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, nullData ? nullptr : info.get());
        return;
    }
    case 7: {
        auto layout = std::make_unique<TW_IMAGELAYOUT>();
        in.fill(layout.get(), sizeof *layout);
        constexpr TW_UINT16 msgs[] = {MSG_GET, MSG_GETDEFAULT, MSG_SET, MSG_RESET, MSG_GETCURRENT};
        entry(origin, DG_IMAGE, DAT_IMAGELAYOUT, msgs[in.u8() % 5], nullData ? nullptr : layout.get());
        return;
    }
    case 8: {
        auto setup = std::make_unique<TW_SETUPMEMXFER>();
        control(DAT_SETUPMEMXFER, MSG_GET, setup.get());
        return;
    }
    case 9: memoryTransfer(in, origin, nullData); return;
    case 10: {  // native transfer; the handle the application left there is its own
        auto handle = std::make_unique<TW_HANDLE>();
        *handle = (in.u8() & 1) ? appBlock(in.u8() % 16, in) : nullptr;
        const TW_HANDLE before = *handle;
        entry(origin, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, nullData ? nullptr : handle.get());
        if (*handle != before) handedOver(*handle);
        return;
    }
    case 11: {  // the small ones around a transfer
        auto status = std::make_unique<TW_STATUS>();
        auto group = std::make_unique<TW_UINT32>();
        auto event = std::make_unique<TW_EVENT>();
        event->pEvent = nullptr;
        switch (in.u8() % 4) {
        case 0: control(DAT_STATUS, MSG_GET, status.get()); return;
        case 1: control(DAT_XFERGROUP, MSG_GET, group.get()); return;
        case 2: control(DAT_EVENT, MSG_PROCESSEVENT, event.get()); return;
        default: control(DAT_XFERGROUP, MSG_SET, group.get()); return;
        }
    }
    case 12: {  // any triplet; records that hold handles or pointers carry none
        TW_UINT32 dg = in.u8();
        if (dg & 0x80) dg = in.u32();
        const TW_UINT16 dat = in.u16();
        const TW_UINT16 msg = in.u16();
        if (dat == DAT_ENTRYPOINT) return;  // with function pointers of any bytes
        auto record = std::make_unique<std::uint8_t[]>(256);
        const bool holdsHandles = dat == DAT_CAPABILITY || dat == DAT_IMAGENATIVEXFER || dat == DAT_IMAGEMEMXFER;
        if (holdsHandles) {
            std::memset(record.get(), 0, 256);
        } else {
            in.fill(record.get(), 256);
        }
        entry(origin, dg, dat, msg, nullData ? nullptr : record.get());
        if (dat == DAT_CAPABILITY && !nullData) {
            TW_CAPABILITY cap;
            std::memcpy(&cap, record.get(), sizeof cap);
            if (cap.hContainer != nullptr) handedOver(cap.hContainer);
        }
        if (dat == DAT_IMAGENATIVEXFER && !nullData) {
            TW_HANDLE h;
            std::memcpy(&h, record.get(), sizeof h);
            if (h != nullptr) handedOver(h);
        }
        return;
    }
    case 13:  // scan, or cancel / window closed; the DS main thread waits for a running triplet
        if (!nested) runCallback((op & 0x80) == 0);
        return;
    case 14: {  // the picture of the next scan
        Runtime& r = runtime();
        const std::uint8_t a = in.u8();
        r.bitCount = 24;
        r.rows.reset();
        if (a < 128) {  // a whole small picture
            r.width = 1 + in.u8() % 48;
            r.height = 1 + in.u8() % 48;
        } else if (a < 192) {
            // Wider or taller than Fix32 reaches. Only the header: the
            // layout reads no more, and the transfers must refuse rows that
            // are not there rather than read them.
            const std::int32_t big = 2600000 + static_cast<std::int32_t>(in.u32() % 400000);
            r.width = (a & 1) ? big : 1 + in.u8() % 4;
            r.height = (a & 1) ? 1 + in.u8() % 4 : big;
            r.rows = in.u8() % 64;
        } else {
            // Header fields of any value over a few bytes: no producer of
            // ours makes these, and no handler may read outside them.
            r.width = static_cast<std::int32_t>(in.u32());
            r.height = static_cast<std::int32_t>(in.u32());
            r.bitCount = in.u16();
            r.rows = in.u16() % 4096;
        }
        return;
    }
    default: {  // the host's memory: failing allocations, giving back what it holds
        const std::uint8_t a = in.u8();
        if (a & 1) memory().failNext = (a >> 1) % 4;
        if (a & 0x20) runtime().identityFails = true;
        if ((a & 0x40) && !nested) freeApplicationBlocks();
        return;
    }
    }
}

// After a top-level operation nothing the engine allocated is left, except
// what it handed over, and nothing is locked.
void checkMemory() {
    for (const auto& [h, b] : memory().blocks) {
        if (b.owner == Owner::Engine) fail("a block the engine allocated was neither freed nor handed over");
        if (b.locks != 0) fail("a block was left locked");
    }
}

// The host puts every source down the way TWAIN allows and closes it.
void closeEverything() {
    memory().failNext = 0;
    // Natively no manager library can be loaded: a manager entry taken away
    // by an entry point without one is given back first.
    if (engine::openSourceCount() > 0) {
        auto ep = entryPoint(memory().current, true);
        if (entry(nullptr, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, ep.get()) != TWRC_SUCCESS)
            fail("the entry point was refused");
    }
    for (int round = 0; round < 24 && engine::openSourceCount() > 0; ++round) {
        const auto states = engine::openSourceStates();
        const auto [appId, state] = states.front();
        TW_IDENTITY* app = nullptr;
        for (auto& a : g_apps)
            if (a.Id == appId) app = &a;
        if (app == nullptr) fail("an open source of an application that never was");
        if (state >= 6) {
            TW_PENDINGXFERS pending{};
            entry(app, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        } else if (state == 5) {
            TW_USERINTERFACE ui{0, 0, nullptr};
            entry(app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        } else {
            TW_IDENTITY source{};
            entry(app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
        }
        checkMemory();
    }
    if (engine::openSourceCount() != 0) {
        for (const auto& [id, state] : engine::openSourceStates())
            std::fprintf(stderr, "application %u: state %u\n", unsigned(id), unsigned(state));
        fail("a source could not be closed");
    }
}

}  // namespace

// ---- the runtime services, as the engine sees them ----------------------------

LibIdentityInfo rs_get_lib_identity_info() {
    if (runtime().identityFails) {
        runtime().identityFails = false;
        throw std::bad_alloc();
    }
    return LibIdentityInfo{1, 0, "Quorlane", "A product family whose name is long", "Fuzzed source"};
}

ImageBytes rs_read_default_image() { return bmp(8, 6); }

ImageBytes rs_read_image() {
    const Runtime& r = runtime();
    return bmp(r.width, r.height, r.bitCount, r.rows);
}

OpenWindowOutcome rs_open_window(CallbacksRef callbacks) {
    // Already running: ours is released at once; the recorded loop can still
    // deliver only while it holds its callbacks.
    if (runtime().mainLoop) return runtime().callbacks ? OpenWindowOutcome::LoopWaiting : OpenWindowOutcome::LoopSpent;
    runtime().mainLoop = true;
    runtime().callbacks = std::move(callbacks);
    return OpenWindowOutcome::Started;
}

void rs_host_log(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            fail("a log text that is not plain ASCII");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    g_in = &in;
    for (int i = 0; i < kApps; ++i) {
        std::memset(&g_apps[i], 0, sizeof g_apps[i]);
        g_apps[i].Id = static_cast<TW_UINT32>(i + 1);
        g_apps[i].ProtocolMajor = 2;
        g_apps[i].ProtocolMinor = 3;
    }
    {
        std::lock_guard lock(engine::engineMutex());
        engine::memoryFunctions() = defaultsOfThisRun();
        engine::dsmEntry = nullptr;
    }
    memory().current = Kind::Native;
    memory().failNext = 0;
    runtime().width = 8;
    runtime().height = 6;
    runtime().bitCount = 24;
    runtime().rows.reset();
    runtime().identityFails = false;

    for (int ops = 0; in.more() && ops < 96; ++ops) {
        std::feclearexcept(FE_ALL_EXCEPT);
        runOperation(in, false);
        if (std::fetestexcept(FE_INVALID)) fail("an invalid floating-point operation");
        checkMemory();
    }
    closeEverything();
    runtime().mainLoop = false;
    runtime().callbacks.reset();
    freeApplicationBlocks();
    if (!memory().blocks.empty()) fail("blocks left at the end");
    g_in = nullptr;
    return 0;
}
