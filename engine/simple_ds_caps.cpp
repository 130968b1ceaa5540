// The eighteen capabilities: registration at MSG_OPENDS and the handlers.
//
// Every answer is built whole in a fresh Capability and only then moved into
// the application's record, so a failure while building (out of memory)
// leaves the record as it came; the move never frees appContainer. A SET only
// reads the application's container and leaves it as sent.
#include <utility>
#include <vector>

#include "engine.h"
#include "services.h"
#include "simple_ds.h"
#include "simple_ds_bmp.h"

using Twpp::Capability;
using Twpp::Msg;
using Twpp::Result;

namespace {

// Flags of MSG_QUERYSUPPORT: read-only capabilities, and those that also
// take SET and RESET.
constexpr TW_INT32 kReadOnly = TWQC_GET | TWQC_GETDEFAULT | TWQC_GETCURRENT;  // 13
constexpr TW_INT32 kSettable = kReadOnly | TWQC_SET | TWQC_RESET;            // 31

const Twpp::Fix32 k85Dpi{85, 0};

// A constant that SET may name again but never change: unsigned numbers and
// the enumerated values. Their item traits decide whether a TW_RANGE is read
// (numbers) or refused as an unexpected container (enumerated values).
template <class T>
SimpleDs::CapHandler constantCapability(T value) {
    return [value](Msg msg, Capability& data) -> Result {
        switch (msg) {
        case Msg::Get:
            data = Capability::createEnumeration<T>(data.id(), {value}, 0, 0);
            return Twpp::success();
        case Msg::GetCurrent:
        case Msg::GetDefault:
        case Msg::Reset:
            data = Capability::createOneValue<T>(data.id(), value);
            return Twpp::success();
        case Msg::Set:
            return Twpp::currentItem<T>(data) == value ? Twpp::success() : Twpp::badValue();
        default:
            return Twpp::capBadOperation();
        }
    };
}

// Read-only constants listed as an enumeration: TW_BOOL flags and the native
// resolutions.
template <class T>
SimpleDs::CapHandler readOnlyConstantCapability(T value) {
    return [value](Msg msg, Capability& data) -> Result {
        switch (msg) {
        case Msg::Get:
            data = Capability::createEnumeration<T>(data.id(), {value}, 0, 0);
            return Twpp::success();
        case Msg::GetCurrent:
        case Msg::GetDefault:
            data = Capability::createOneValue<T>(data.id(), value);
            return Twpp::success();
        default:
            return Twpp::capBadOperation();
        }
    };
}

// Read-only constants answered as a one value to every get: the physical size.
SimpleDs::CapHandler constantOneValueCapability(Twpp::Fix32 value) {
    return [value](Msg msg, Capability& data) -> Result {
        switch (msg) {
        case Msg::Get:
        case Msg::GetCurrent:
        case Msg::GetDefault:
            data = Capability::createOneValue(data.id(), value);
            return Twpp::success();
        default:
            return Twpp::capBadOperation();
        }
    };
}

// ICAP_XRESOLUTION and ICAP_YRESOLUTION: 85 dpi, settable to exactly that.
Result resolutionCapability(Msg msg, Capability& data) {
    switch (msg) {
    case Msg::Get:
        data = Capability::createEnumeration<Twpp::Fix32>(data.id(), {k85Dpi}, 0, 0);
        return Twpp::success();
    case Msg::GetCurrent:
    case Msg::GetDefault:
    case Msg::Reset:
        data = Capability::createOneValue(data.id(), k85Dpi);
        return Twpp::success();
    case Msg::Set:
        // Whole and Frac exactly: 85.5, or 85 plus one Frac unit, is refused.
        return Twpp::currentItem<Twpp::Fix32>(data) == k85Dpi ? Twpp::success() : Twpp::badValue();
    default:
        return Twpp::capBadOperation();
    }
}

}  // namespace

Result SimpleDs::identityOpenDs(TW_IDENTITY&) {
    // Process-wide: this replaces the picture for every open source.
    engine::currentImage() = rs_read_default_image();
    // The built-in picture always has both headers; without them there is no
    // size to offer.
    std::optional<simple_ds::BmpHeader> header = simple_ds::readHeader(engine::currentImage());
    if (!header) return Twpp::bummer();

    struct Registration {
        TW_UINT16 id;
        TW_INT32 flags;
        CapHandler handler;
    };
    const CapHandler resolution = resolutionCapability;
    const CapHandler nativeResolution = readOnlyConstantCapability(k85Dpi);
    const Registration registrations[] = {
        {CAP_SUPPORTEDCAPS, kReadOnly, [this](Msg m, Capability& c) { return supportedCapsCapability(m, c); }},
        {CAP_UICONTROLLABLE, kReadOnly, readOnlyConstantCapability(Twpp::Bool(true))},
        {CAP_DEVICEONLINE, kReadOnly, readOnlyConstantCapability(Twpp::Bool(true))},
        {CAP_XFERCOUNT, kSettable, [this](Msg m, Capability& c) { return xferCountCapability(m, c); }},
        {ICAP_COMPRESSION, kSettable, constantCapability(Twpp::Compression::None)},
        // Bit depth and physical size stay those of the picture at open,
        // whatever a later scan delivers.
        {ICAP_BITDEPTH, kSettable, constantCapability(TW_UINT16{header->bitCount})},
        {ICAP_BITORDER, kSettable, constantCapability(Twpp::BitOrder::MsbFirst)},
        {ICAP_PLANARCHUNKY, kSettable, constantCapability(Twpp::ColorFormat::Chunky)},
        {ICAP_PHYSICALWIDTH, kReadOnly, constantOneValueCapability(simple_ds::inchesAt85Dpi(header->width))},
        {ICAP_PHYSICALHEIGHT, kReadOnly, constantOneValueCapability(simple_ds::inchesAt85Dpi(header->height))},
        {ICAP_PIXELFLAVOR, kSettable, constantCapability(Twpp::PixelFlavor::Chocolate)},
        {ICAP_PIXELTYPE, kSettable, constantCapability(Twpp::PixelType::Rgb)},
        {ICAP_UNITS, kSettable, constantCapability(Twpp::Unit::Inches)},
        {ICAP_XFERMECH, kSettable, [this](Msg m, Capability& c) { return xferMechCapability(m, c); }},
        {ICAP_XRESOLUTION, kSettable, resolution},
        {ICAP_YRESOLUTION, kSettable, resolution},
        {ICAP_XNATIVERESOLUTION, kReadOnly, nativeResolution},
        {ICAP_YNATIVERESOLUTION, kReadOnly, nativeResolution},
    };
    for (const Registration& r : registrations) {
        capSupport[r.id] = r.flags;
        capHandlers[r.id] = r.handler;
    }
    return Twpp::success();
}

Result SimpleDs::capabilityCall(TW_IDENTITY&, Msg msg, Capability& data) {
    auto it = capHandlers.find(data.id());
    if (it == capHandlers.end()) return Twpp::capUnsupported();
    return it->second(msg, data);
}

Result SimpleDs::capabilityGet(TW_IDENTITY& origin, Capability& data) { return capabilityCall(origin, Msg::Get, data); }
Result SimpleDs::capabilityGetCurrent(TW_IDENTITY& origin, Capability& data) {
    return capabilityCall(origin, Msg::GetCurrent, data);
}
Result SimpleDs::capabilityGetDefault(TW_IDENTITY& origin, Capability& data) {
    return capabilityCall(origin, Msg::GetDefault, data);
}
Result SimpleDs::capabilitySet(TW_IDENTITY& origin, Capability& data) { return capabilityCall(origin, Msg::Set, data); }
Result SimpleDs::capabilityReset(TW_IDENTITY& origin, Capability& data) {
    return capabilityCall(origin, Msg::Reset, data);
}

// Answered for unknown capabilities too, with no flags.
Result SimpleDs::capabilityQuerySupport(TW_IDENTITY&, Capability& data) {
    auto it = capSupport.find(data.id());
    const TW_INT32 flags = it == capSupport.end() ? 0 : it->second;
    data = Capability::createOneValue(data.id(), flags);
    return Twpp::success();
}

// Resets every capability that takes MSG_RESET into a capability of our own
// and throws the answer away; the application's record is not touched. Only
// out of memory ends the walk (and is reported).
Result SimpleDs::capabilityResetAll(TW_IDENTITY& origin) {
    for (const auto& [id, flags] : capSupport) {
        if ((flags & TWQC_RESET) == 0) continue;
        Capability scratch(id);
        capabilityCall(origin, Msg::Reset, scratch);
    }
    return Twpp::success();
}

Result SimpleDs::supportedCapsCapability(Msg msg, Capability& data) {
    switch (msg) {
    case Msg::Get:
    case Msg::GetCurrent:
    case Msg::GetDefault: {
        std::vector<TW_UINT16> ids;
        ids.reserve(capHandlers.size());
        for (const auto& entry : capHandlers) ids.push_back(entry.first);
        data = Capability::createArray(CAP_SUPPORTEDCAPS, ids);
        return Twpp::success();
    }
    default:
        return Twpp::capBadOperation();
    }
}

Result SimpleDs::xferCountCapability(Msg msg, Capability& data) {
    TW_INT16 requested = 0;
    if (msg == Msg::Set) {
        requested = Twpp::currentItem<TW_INT16>(data);
        if (requested < -1 || requested > 1) return Twpp::badValue();
    }
    switch (msg) {
    case Msg::Get:
    case Msg::GetCurrent:
        data = Capability::createOneValue(data.id(), xferCount);
        break;
    case Msg::GetDefault:
        data = Capability::createOneValue(data.id(), TW_INT16{-1});
        break;
    case Msg::Set:
        xferCount = requested;
        break;
    case Msg::Reset:
        xferCount = -1;
        data = Capability::createOneValue(data.id(), xferCount);
        break;
    default:
        return Twpp::capBadOperation();
    }
    // Zero transfers is no count a source can serve: back to "any number".
    if (xferCount == 0) {
        xferCount = -1;
        return Twpp::checkStatus(TWCC_BADVALUE);
    }
    return Twpp::success();
}

Result SimpleDs::xferMechCapability(Msg msg, Capability& data) {
    switch (msg) {
    case Msg::Get:
        data = Capability::createEnumeration<TW_UINT16>(ICAP_XFERMECH, {TWSX_NATIVE, TWSX_MEMORY},
                                                        /*currentIndex=*/xferMech != 0 ? 1 : 0, /*defaultIndex=*/0);
        return Twpp::success();
    case Msg::GetCurrent:
        data = Capability::createOneValue(data.id(), xferMech);
        return Twpp::success();
    case Msg::GetDefault:
        data = Capability::createOneValue(data.id(), TW_UINT16{TWSX_NATIVE});
        return Twpp::success();
    case Msg::Set: {
        const TW_UINT16 requested = Twpp::currentItem<TW_UINT16>(data, Twpp::Ranges::Refuse);
        if (requested != TWSX_NATIVE && requested != TWSX_MEMORY) return Twpp::badValue();
        xferMech = requested;
        return Twpp::success();
    }
    case Msg::Reset:
        xferMech = TWSX_NATIVE;
        data = Capability::createOneValue(data.id(), xferMech);
        return Twpp::success();
    default:
        return Twpp::capBadOperation();
    }
}
