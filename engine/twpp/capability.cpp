#include "twpp/capability.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace Twpp {

TW_HANDLE appContainer = nullptr;

namespace {

// Frees a block the engine owns; the application's passed-in handle never.
void freeOwned(TW_HANDLE handle) noexcept {
    if (handle != nullptr && handle != appContainer) memFree(handle);
}

}  // namespace

ContainerView& ContainerView::operator=(ContainerView&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.handle_;
        data_ = other.data_;
        other.handle_ = nullptr;
        other.data_ = nullptr;
    }
    return *this;
}

void ContainerView::reset() noexcept {
    if (handle_ != nullptr) memUnlock(handle_);
    handle_ = nullptr;
    data_ = nullptr;
}

TW_UINT16 ContainerView::itemType() const noexcept {
    TW_UINT16 type;
    std::memcpy(&type, data_, 2);
    return type;
}

TW_UINT32 ContainerView::u32At(std::size_t offset) const noexcept {
    TW_UINT32 value;
    std::memcpy(&value, data_ + offset, 4);
    return value;
}

Capability& Capability::operator=(Capability&& other) noexcept {
    raw_.Cap = other.raw_.Cap;
    raw_.ConType = other.raw_.ConType;
    if (this != &other) {
        freeOwned(raw_.hContainer);
        raw_.hContainer = other.raw_.hContainer;
        other.raw_.hContainer = nullptr;
    }
    return *this;
}

Capability::~Capability() {
    if (raw_.hContainer == nullptr) return;
    // A one value may carry a handle of its own; free it first, unless it is
    // the application's.
    if (raw_.ConType == TWON_ONEVALUE) {
        if (void* p = memLock(raw_.hContainer)) {
            ContainerView view(raw_.hContainer, p);
            if (view.itemType() == TWTY_HANDLE) {
                // Item is a 32-bit field; read no more than it holds.
                TW_UINT32 field;
                std::memcpy(&field, view.data() + 2, sizeof field);
                freeOwned(reinterpret_cast<TW_HANDLE>(static_cast<std::uintptr_t>(field)));
            }
        }
    }
    freeOwned(raw_.hContainer);
}

TW_HANDLE Capability::allocateOrThrow(std::size_t size) {
    if (size > std::numeric_limits<TW_UINT32>::max()) throw std::bad_alloc();
    TW_HANDLE handle = memAllocate(static_cast<TW_UINT32>(size));
    if (handle == nullptr) throw std::bad_alloc();
    return handle;
}

ContainerView Capability::lockNew() const {
    void* p = memLock(raw_.hContainer);
    if (p == nullptr) throw std::bad_alloc();
    return ContainerView(raw_.hContainer, p);
}

namespace detail {

void storeU16(std::uint8_t* p, TW_UINT16 v) noexcept { std::memcpy(p, &v, 2); }
void storeU32(std::uint8_t* p, TW_UINT32 v) noexcept { std::memcpy(p, &v, 4); }

namespace {

TW_UINT32 u32(const std::uint8_t* p) noexcept {
    TW_UINT32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// Bytes of a container kind before its item list.
std::size_t headerSize(TW_UINT16 conType) noexcept {
    switch (conType) {
        case TWON_ENUMERATION: return 14;
        case TWON_RANGE: return 22;
        default: return 6;  // TW_ONEVALUE, TW_ARRAY
    }
}

// Lock and item-type test shared by every read. A handle the manager cannot
// lock holds no data we could read. The application's block is checked
// against its size where the memory functions can tell it, so that neither a
// short block nor a NumItems larger than the block makes us read past it.
// Where they cannot (a manager that allocates with calloc), NumItems is held
// to kMaxItemsOfUnsizedList: that does not prove the block is that long, but
// it limits how far a lying header can make us read.
ContainerView lockWithType(const Capability& cap, TW_UINT16 itemType, std::size_t itemSize) {
    void* p = memLock(cap.container());
    if (p == nullptr) throw DataException();
    ContainerView view(cap.container(), p);  // unlocks on every way out
    const std::optional<TW_UINT32> blockSize = memSize(cap.container(), p);
    const std::size_t header = headerSize(cap.type());
    if (blockSize && *blockSize < header) throw ContainerException();
    if (view.itemType() != itemType) throw ItemTypeException();
    if (cap.type() == TWON_ENUMERATION || cap.type() == TWON_ARRAY) {
        const TW_UINT32 numItems = u32(view.data() + 2);
        if (blockSize) {
            if (std::uint64_t(numItems) * itemSize > *blockSize - header) throw ContainerException();
        } else if (numItems > kMaxItemsOfUnsizedList) {
            throw ContainerException();
        }
    }
    return view;
}

}  // namespace

ContainerView openContainer(const Capability& cap, TW_UINT16 conType, TW_UINT16 itemType, std::size_t itemSize) {
    if (cap.container() == nullptr) throw DataException();
    if (cap.type() != conType) throw ContainerException();
    return lockWithType(cap, itemType, itemSize);
}

void readCurrent(const Capability& cap, TW_UINT16 itemType, std::size_t size, Ranges ranges, std::uint8_t* out) {
    const TW_UINT16 kind = cap.type();
    const bool known =
        kind == TWON_ENUMERATION || kind == TWON_ONEVALUE || (kind == TWON_RANGE && ranges == Ranges::Accept);
    if (!known) throw ContainerException();
    if (cap.container() == nullptr) throw DataException();
    ContainerView view = lockWithType(cap, itemType, size);
    const std::uint8_t* p = view.data();
    switch (kind) {
        case TWON_ENUMERATION: {
            const TW_UINT32 count = u32(p + 2);
            const TW_UINT32 current = u32(p + 6);
            // An index that names no item must not be followed past the list.
            if (current >= count) throw ContainerException();
            std::memcpy(out, p + 14 + std::size_t(current) * size, size);
            return;
        }
        case TWON_ONEVALUE: std::memcpy(out, p + 2, 4); return;
        default: std::memcpy(out, p + 18, 4); return;  // TW_RANGE CurrentValue
    }
}

}  // namespace detail

}  // namespace Twpp
