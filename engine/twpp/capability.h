// Capability records and the containers they carry. All container memory
// goes through memAllocate / memFree / memLock / memUnlock so the host can
// read and free what we hand it with the manager's functions.
//
// Everything here runs under engineMutex, like the triplet it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "memory.h"
#include "twain.h"
#include "twpp/exception.h"
#include "twpp/types.h"

namespace Twpp {

// The handle the application passed in with the running call (the
// hContainer of its TW_CAPABILITY, or its native-transfer TW_HANDLE); null
// outside such a call. Nothing in the engine ever frees this handle, so the
// application's block stays the application's when we answer in its place.
extern TW_HANDLE appContainer;  // guarded by engineMutex

// Locked access to one container; unlocks on every way out.
class ContainerView {
public:
    ContainerView() noexcept = default;
    // Adopts a lock already taken on `handle`; `data` is what memLock gave.
    ContainerView(TW_HANDLE handle, void* data) noexcept
        : handle_(handle), data_(static_cast<std::uint8_t*>(data)) {}
    ContainerView(ContainerView&& other) noexcept : handle_(other.handle_), data_(other.data_) {
        other.handle_ = nullptr;
        other.data_ = nullptr;
    }
    ContainerView& operator=(ContainerView&& other) noexcept;
    ContainerView(const ContainerView&) = delete;
    ContainerView& operator=(const ContainerView&) = delete;
    ~ContainerView() { reset(); }

    TW_HANDLE handle() const noexcept { return handle_; }
    // The container's first byte (its ItemType); valid while the view lives.
    std::uint8_t* data() const noexcept { return data_; }
    TW_UINT16 itemType() const noexcept;

protected:
    TW_UINT32 u32At(std::size_t offset) const noexcept;

private:
    void reset() noexcept;

    TW_HANDLE handle_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

// Typed views over the three container kinds the engine writes. Item reads
// past NumItems throw ContainerException rather than leave the block.
template <ItemValue T>
class OneValueView : public ContainerView {
public:
    OneValueView() noexcept = default;
    explicit OneValueView(ContainerView&& view) noexcept : ContainerView(std::move(view)) {}
    T item() const { return ItemTraits<T>::fromField(u32At(2)); }
};

template <ItemValue T>
class EnumerationView : public ContainerView {
public:
    EnumerationView() noexcept = default;
    explicit EnumerationView(ContainerView&& view) noexcept : ContainerView(std::move(view)) {}
    TW_UINT32 numItems() const { return u32At(2); }
    TW_UINT32 currentIndex() const { return u32At(6); }
    TW_UINT32 defaultIndex() const { return u32At(10); }
    T item(TW_UINT32 index) const {
        if (index >= numItems()) throw ContainerException();
        return ItemTraits<T>::load(data() + 14 + std::size_t(index) * ItemTraits<T>::size);
    }
};

template <ItemValue T>
class ArrayView : public ContainerView {
public:
    ArrayView() noexcept = default;
    explicit ArrayView(ContainerView&& view) noexcept : ContainerView(std::move(view)) {}
    TW_UINT32 numItems() const { return u32At(2); }
    T item(TW_UINT32 index) const {
        if (index >= numItems()) throw ContainerException();
        return ItemTraits<T>::load(data() + 6 + std::size_t(index) * ItemTraits<T>::size);
    }
};

#pragma pack(push, 2)

// TW_CAPABILITY with ownership of its container. The application's own
// record is used in place (inPlace) and never destroyed by us; a Capability
// the engine creates frees its container when it ends, unless that container
// is appContainer.
class Capability {
public:
    // No container: Cap 0, ConType TWON_DONTCARE16.
    Capability() noexcept : raw_{0, TWON_DONTCARE16, nullptr} {}
    explicit Capability(TW_UINT16 cap) noexcept : raw_{cap, TWON_DONTCARE16, nullptr} {}
    // Takes ownership of `container`.
    Capability(TW_UINT16 cap, TW_UINT16 conType, TW_HANDLE container) noexcept : raw_{cap, conType, container} {}

    Capability(Capability&& other) noexcept : raw_(other.raw_) { other.raw_.hContainer = nullptr; }
    // Copies Cap and ConType, frees our old container (unless null or
    // appContainer), takes the other's handle and leaves it without one.
    Capability& operator=(Capability&& other) noexcept;
    Capability(const Capability&) = delete;
    Capability& operator=(const Capability&) = delete;
    ~Capability();

    // The application's TW_CAPABILITY seen as a Capability; no copy is made.
    static Capability& inPlace(TW_CAPABILITY& raw) noexcept { return *reinterpret_cast<Capability*>(&raw); }

    TW_UINT16 id() const noexcept { return raw_.Cap; }
    TW_UINT16 type() const noexcept { return raw_.ConType; }
    TW_HANDLE container() const noexcept { return raw_.hContainer; }
    const TW_CAPABILITY& raw() const noexcept { return raw_; }
    TW_CAPABILITY& raw() noexcept { return raw_; }

    // Builders: a new capability owning a fresh, fully written container.
    // std::bad_alloc when memAllocate gives no handle.
    template <ItemValue T>
    static Capability createOneValue(TW_UINT16 cap, T value);
    template <ItemValue T>
    static Capability createEnumeration(TW_UINT16 cap, const std::vector<T>& items, TW_UINT32 currentIndex,
                                        TW_UINT32 defaultIndex);
    template <ItemValue T>
    static Capability createArray(TW_UINT16 cap, const std::vector<T>& items);

private:
    // memAllocate, or std::bad_alloc when it gives no handle (or the size
    // does not fit a TW_UINT32).
    static TW_HANDLE allocateOrThrow(std::size_t size);
    // Locks the container just built; std::bad_alloc when the lock fails.
    ContainerView lockNew() const;

    TW_CAPABILITY raw_;
};

#pragma pack(pop)

static_assert(sizeof(Capability) == sizeof(TW_CAPABILITY));
static_assert(alignof(Capability) == alignof(TW_CAPABILITY));

// Most items a TW_ENUMERATION or TW_ARRAY may claim when the memory functions
// cannot tell its block's size: with items of at most 4 bytes, no read goes
// further than 14 + 1024 x 4 bytes from the block's start.
inline constexpr TW_UINT32 kMaxItemsOfUnsizedList = 1024;

namespace detail {
// Shared checks of the typed accessors: null handle (DataException), then
// kind (ContainerException), then lock and item type (ItemTypeException).
// A block that is too small for what its header says (when its size can be
// known), or a list longer than kMaxItemsOfUnsizedList (when it cannot), is
// an unexpected container too.
ContainerView openContainer(const Capability& cap, TW_UINT16 conType, TW_UINT16 itemType, std::size_t itemSize);
// currentItem's raw read: the 32-bit field for a one value or range, or the
// item bytes of an enumeration, copied into `out` (size bytes).
void readCurrent(const Capability& cap, TW_UINT16 itemType, std::size_t size, Ranges ranges, std::uint8_t* out);
void storeU16(std::uint8_t* p, TW_UINT16 v) noexcept;
void storeU32(std::uint8_t* p, TW_UINT32 v) noexcept;
}  // namespace detail

// Typed access; the view addresses the container's first byte.
template <ItemValue T>
OneValueView<T> oneValue(const Capability& cap) {
    return OneValueView<T>(detail::openContainer(cap, TWON_ONEVALUE, ItemTraits<T>::type, ItemTraits<T>::size));
}

template <ItemValue T>
EnumerationView<T> enumeration(const Capability& cap) {
    return EnumerationView<T>(detail::openContainer(cap, TWON_ENUMERATION, ItemTraits<T>::type, ItemTraits<T>::size));
}

template <ItemValue T>
ArrayView<T> array(const Capability& cap) {
    return ArrayView<T>(detail::openContainer(cap, TWON_ARRAY, ItemTraits<T>::type, ItemTraits<T>::size));
}

// The value a container offers as its current one: the item at CurrentIndex
// of a TW_ENUMERATION, Item of a TW_ONEVALUE, CurrentValue of a TW_RANGE
// (unless `ranges` refuses ranges, as it does for enumerated values). Kind is
// tested before the handle; an enumeration whose CurrentIndex is not below
// NumItems is an unexpected container.
template <ItemValue T>
T currentItem(const Capability& cap, Ranges ranges = ItemTraits<T>::ranges) {
    std::uint8_t bytes[4] = {};
    detail::readCurrent(cap, ItemTraits<T>::type, ItemTraits<T>::size, ranges, bytes);
    return ItemTraits<T>::load(bytes);
}

// Builders. Every field is written; nothing relies on zero-filled memory.
template <ItemValue T>
Capability Capability::createOneValue(TW_UINT16 cap, T value) {
    Capability out(cap, TWON_ONEVALUE, allocateOrThrow(6));
    ContainerView view = out.lockNew();
    detail::storeU16(view.data(), ItemTraits<T>::type);
    detail::storeU32(view.data() + 2, ItemTraits<T>::toField(value));
    return out;
}

template <ItemValue T>
Capability Capability::createEnumeration(TW_UINT16 cap, const std::vector<T>& items, TW_UINT32 currentIndex,
                                         TW_UINT32 defaultIndex) {
    Capability out(cap, TWON_ENUMERATION, allocateOrThrow(14 + items.size() * ItemTraits<T>::size));
    ContainerView view = out.lockNew();
    std::uint8_t* p = view.data();
    detail::storeU16(p, ItemTraits<T>::type);
    detail::storeU32(p + 2, static_cast<TW_UINT32>(items.size()));
    detail::storeU32(p + 6, currentIndex);
    detail::storeU32(p + 10, defaultIndex);
    for (std::size_t i = 0; i < items.size(); ++i) ItemTraits<T>::store(p + 14 + i * ItemTraits<T>::size, items[i]);
    return out;
}

template <ItemValue T>
Capability Capability::createArray(TW_UINT16 cap, const std::vector<T>& items) {
    Capability out(cap, TWON_ARRAY, allocateOrThrow(6 + items.size() * ItemTraits<T>::size));
    ContainerView view = out.lockNew();
    std::uint8_t* p = view.data();
    detail::storeU16(p, ItemTraits<T>::type);
    detail::storeU32(p + 2, static_cast<TW_UINT32>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) ItemTraits<T>::store(p + 6 + i * ItemTraits<T>::size, items[i]);
    return out;
}

}  // namespace Twpp
