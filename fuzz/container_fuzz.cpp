// A capability container as a host may send it with MSG_SET: any bytes in a
// block of exactly that size, under any ConType, read the way the SET
// handlers and the typed views read it, through the native memory table.
//
// Input: byte 0 picks ConType (and a null handle), byte 1 the access, the
// rest is the block. A read may fail only with the Twpp capability family;
// the application's TW_CAPABILITY and its block stay as they came, also when
// an answer is put in their place, and no engine block outlives the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory.h"
#include "twpp/twpp.h"

namespace {

using Twpp::Capability;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "container fuzz: %s\n", what);
    std::abort();
}

constexpr TW_UINT16 kConTypes[8] = {TWON_ARRAY, TWON_ENUMERATION, TWON_ONEVALUE, TWON_RANGE,
                                    TWON_DONTCARE16, 0, 7, TWON_ENUMERATION};

// Reads every item a view offers (the views refuse indices past NumItems;
// a huge NumItems is walked only at its start and its end).
template <class View>
void walk(const View& view) {
    const TW_UINT32 n = view.numItems();
    for (TW_UINT32 i = 0; i < n && i < 64; ++i) (void)view.item(i);
    if (n > 64) (void)view.item(n - 1);
    try {
        (void)view.item(n);
        fail("item past NumItems was read");
    } catch (const Twpp::ContainerException&) {
    }
}

template <class T>
void readAs(const Capability& cap, int access) {
    switch (access % 4) {
    case 0: (void)Twpp::currentItem<T>(cap); return;
    case 1: (void)Twpp::oneValue<T>(cap).item(); return;
    case 2: {
        auto view = Twpp::enumeration<T>(cap);
        (void)view.currentIndex();
        (void)view.defaultIndex();
        walk(view);
        return;
    }
    default: walk(Twpp::array<T>(cap)); return;
    }
}

// The item types the SET handlers read (CAP_XFERCOUNT, ICAP_XFERMECH and
// ICAP_BITDEPTH, the resolutions, the enumerated constants) and the ones the
// engine writes.
void read(const Capability& cap, std::uint8_t access) {
    const int how = access & 3;
    switch ((access >> 2) % 8) {
    case 0: readAs<TW_INT16>(cap, how); return;
    case 1: readAs<TW_UINT16>(cap, how); return;
    case 2: (void)Twpp::currentItem<TW_UINT16>(cap, Twpp::Ranges::Refuse); return;
    case 3: readAs<Twpp::Fix32>(cap, how); return;
    case 4: readAs<Twpp::Bool>(cap, how); return;
    case 5: readAs<TW_INT32>(cap, how); return;
    case 6: readAs<Twpp::PixelType>(cap, how); return;
    default: readAs<Twpp::Compression>(cap, how); return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t shape = data[0];
    const std::uint8_t access = data[1];
    const std::vector<std::uint8_t> bytes(data + 2, data + size);

    // The host's block: exactly its bytes, allocated with the memory table.
    TW_HANDLE block = nullptr;
    if ((shape & 8) == 0) {
        block = memAllocate(static_cast<TW_UINT32>(bytes.size()));
        if (block == nullptr) fail("memAllocate refused a small block");
        if (!bytes.empty()) {
            void* p = memLock(block);
            std::memcpy(p, bytes.data(), bytes.size());
            memUnlock(block);
        }
    }
    TW_CAPABILITY raw{ICAP_XFERMECH, kConTypes[shape & 7], block};
    const TW_CAPABILITY sent = raw;
    Twpp::appContainer = block;  // as the dispatcher sets it for DAT_CAPABILITY

    Capability& cap = Capability::inPlace(raw);
    try {
        read(cap, access);
    } catch (const Twpp::CapabilityException&) {
        // TWCC_BADVALUE for the host.
    }
    if (std::memcmp(&raw, &sent, sizeof raw) != 0) fail("a read changed the application's record");

    // An answer in the application's record must leave its block alone.
    if (access & 0x80) {
        cap = Capability::createOneValue<TW_UINT16>(cap.id(), TW_UINT16{TWSX_NATIVE});
        if (raw.hContainer == block) fail("answer kept the application's block");
        Capability answer(raw.Cap, raw.ConType, raw.hContainer);  // the host frees what it got
        raw.hContainer = nullptr;
    }
    Twpp::appContainer = nullptr;

    if (block != nullptr) {
        void* p = memLock(block);
        if (p == nullptr) fail("the application's block was freed");
        if (!bytes.empty() && std::memcmp(p, bytes.data(), bytes.size()) != 0)
            fail("the application's block was written");
        memUnlock(block);
        memFree(block);
    }
    return 0;
}
