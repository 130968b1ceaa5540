// Value types carried in capability containers, and how each is laid out as
// a TWAIN item: its TWTY_ code, its size in an ItemList, and its form in a
// 32-bit Item / range field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "twain.h"

namespace Twpp {

// TW_FIX32: Whole + Frac / 65536.
struct Fix32 {
    TW_INT16 Whole = 0;
    TW_UINT16 Frac = 0;

    friend constexpr bool operator==(const Fix32&, const Fix32&) = default;
    constexpr TW_FIX32 toTwain() const { return TW_FIX32{Whole, Frac}; }
    static constexpr Fix32 fromTwain(TW_FIX32 f) { return Fix32{f.Whole, f.Frac}; }
};
static_assert(sizeof(Fix32) == 4);

// TWAIN's float-to-fix rule, all in single precision: 640/85 gives {7, 34696}.
// Values beyond the range saturate at {32767, 65535} and {-32768, 0}.
Fix32 toFix32(float value);

// TW_BOOL: zero is false, anything else true. Kept as stored so that a
// value the application sent is not normalised behind its back.
struct Bool {
    TW_BOOL raw = 0;

    constexpr Bool() = default;
    constexpr Bool(bool value) : raw(value ? 1 : 0) {}
    static constexpr Bool fromRaw(TW_BOOL value) {
        Bool b;
        b.raw = value;
        return b;
    }
    constexpr explicit operator bool() const { return raw != 0; }
    friend constexpr bool operator==(const Bool& a, const Bool& b) { return bool(a) == bool(b); }
};

// The messages a capability handler is asked to answer.
enum class Msg : TW_UINT16 {
    Get = MSG_GET,
    GetCurrent = MSG_GETCURRENT,
    GetDefault = MSG_GETDEFAULT,
    GetFirst = MSG_GETFIRST,
    GetNext = MSG_GETNEXT,
    Set = MSG_SET,
    Reset = MSG_RESET,
    QuerySupport = MSG_QUERYSUPPORT,
    GetHelp = MSG_GETHELP,
    GetLabel = MSG_GETLABEL,
    GetLabelEnum = MSG_GETLABELENUM,
    SetConstraint = MSG_SETCONSTRAINT,
    ResetAll = MSG_RESETALL,
};

// Enumerated capability values, carried as TWTY_UINT16 items.
enum class Compression : TW_UINT16 { None = TWCP_NONE };
enum class BitOrder : TW_UINT16 { MsbFirst = TWBO_MSBFIRST };
enum class ColorFormat : TW_UINT16 { Chunky = TWPC_CHUNKY };
enum class PixelFlavor : TW_UINT16 { Chocolate = TWPF_CHOCOLATE };
enum class PixelType : TW_UINT16 { Rgb = TWPT_RGB };
enum class Unit : TW_UINT16 { Inches = TWUN_INCHES };

// Which container kinds currentItem accepts. Enumerated values never come in
// a TW_RANGE; numbers may.
enum class Ranges { Accept, Refuse };

// How a value type sits in a container. Only the types below can be put in or
// read from one; anything else fails to compile.
template <class T>
struct ItemTraits;

namespace detail {

template <class T, TW_UINT16 Code, Ranges R>
struct SixteenBitItem {
    static constexpr TW_UINT16 type = Code;
    static constexpr std::size_t size = 2;
    static constexpr Ranges ranges = R;
    static TW_UINT16 bits(T v) {
        TW_UINT16 b;
        std::memcpy(&b, &v, 2);
        return b;
    }
    static T fromBits(TW_UINT16 b) {
        T v;
        std::memcpy(&v, &b, 2);
        return v;
    }
    // Only the low 16 bits of a 32-bit field count when reading.
    static T fromField(TW_UINT32 field) { return fromBits(static_cast<TW_UINT16>(field & 0xFFFFu)); }
    static T load(const std::uint8_t* p) {
        TW_UINT16 b;
        std::memcpy(&b, p, 2);
        return fromBits(b);
    }
    static void store(std::uint8_t* p, T v) {
        TW_UINT16 b = bits(v);
        std::memcpy(p, &b, 2);
    }
};

}  // namespace detail

template <>
struct ItemTraits<TW_INT16> : detail::SixteenBitItem<TW_INT16, TWTY_INT16, Ranges::Accept> {
    static TW_UINT32 toField(TW_INT16 v) { return static_cast<TW_UINT32>(static_cast<TW_INT32>(v)); }
};

template <>
struct ItemTraits<TW_UINT16> : detail::SixteenBitItem<TW_UINT16, TWTY_UINT16, Ranges::Accept> {
    static TW_UINT32 toField(TW_UINT16 v) { return v; }
};

template <>
struct ItemTraits<Bool> {
    static constexpr TW_UINT16 type = TWTY_BOOL;
    static constexpr std::size_t size = 2;
    static constexpr Ranges ranges = Ranges::Accept;
    static TW_UINT32 toField(Bool v) { return v ? 1u : 0u; }
    static Bool fromField(TW_UINT32 field) { return Bool::fromRaw(static_cast<TW_UINT16>(field & 0xFFFFu)); }
    static Bool load(const std::uint8_t* p) {
        TW_UINT16 b;
        std::memcpy(&b, p, 2);
        return Bool::fromRaw(b);
    }
    static void store(std::uint8_t* p, Bool v) { std::memcpy(p, &v.raw, 2); }
};

template <>
struct ItemTraits<TW_INT32> {
    static constexpr TW_UINT16 type = TWTY_INT32;
    static constexpr std::size_t size = 4;
    static constexpr Ranges ranges = Ranges::Accept;
    static TW_UINT32 toField(TW_INT32 v) { return static_cast<TW_UINT32>(v); }
    static TW_INT32 fromField(TW_UINT32 field) { return static_cast<TW_INT32>(field); }
    static TW_INT32 load(const std::uint8_t* p) {
        TW_INT32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static void store(std::uint8_t* p, TW_INT32 v) { std::memcpy(p, &v, 4); }
};

// Whole in the low 16 bits, Frac in the high 16 bits; in an ItemList the
// same four bytes.
template <>
struct ItemTraits<Fix32> {
    static constexpr TW_UINT16 type = TWTY_FIX32;
    static constexpr std::size_t size = 4;
    static constexpr Ranges ranges = Ranges::Accept;
    static TW_UINT32 toField(Fix32 v) {
        return static_cast<TW_UINT32>(static_cast<TW_UINT16>(v.Whole)) | (static_cast<TW_UINT32>(v.Frac) << 16);
    }
    static Fix32 fromField(TW_UINT32 field) {
        return Fix32{static_cast<TW_INT16>(static_cast<TW_UINT16>(field & 0xFFFFu)),
                     static_cast<TW_UINT16>(field >> 16)};
    }
    static Fix32 load(const std::uint8_t* p) {
        TW_UINT32 field;
        std::memcpy(&field, p, 4);
        return fromField(field);
    }
    static void store(std::uint8_t* p, Fix32 v) {
        TW_UINT32 field = toField(v);
        std::memcpy(p, &field, 4);
    }
};

template <class E>
struct EnumeratedItem : detail::SixteenBitItem<E, TWTY_UINT16, Ranges::Refuse> {
    static TW_UINT32 toField(E v) { return static_cast<TW_UINT16>(v); }
};
template <>
struct ItemTraits<Compression> : EnumeratedItem<Compression> {};
template <>
struct ItemTraits<BitOrder> : EnumeratedItem<BitOrder> {};
template <>
struct ItemTraits<ColorFormat> : EnumeratedItem<ColorFormat> {};
template <>
struct ItemTraits<PixelFlavor> : EnumeratedItem<PixelFlavor> {};
template <>
struct ItemTraits<PixelType> : EnumeratedItem<PixelType> {};
template <>
struct ItemTraits<Unit> : EnumeratedItem<Unit> {};

template <class T>
concept ItemValue = requires { ItemTraits<T>::type; };

}  // namespace Twpp
