// The TWAIN source object: identities, last status, state, and the routing
// of every triplet to one virtual handler under the TWAIN state machine.
//
// A derived source overrides the handlers it supports; every other handler
// refuses with TWCC_BADPROTOCOL. The state tables below are the whole state
// machine: a (DAT, MSG) pair that is not listed is refused, a listed one
// outside its admitted states answers TWCC_SEQERROR, and the move listed with
// an answer is the only state change the framework makes.
//
// Everything here runs on the thread that holds engineMutex for the triplet.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "twain.h"
#include "twpp/capability.h"
#include "twpp/exception.h"
#include "twpp/result.h"

// Records of triplets this source only refuses. Their layouts are never read,
// so they stay incomplete here.
struct TW_CUSTOMDSDATA;
// invoke casts the application's pointer to one of these and binds a reference to it, which C++
// allows for an incomplete type. A derived handler that reads or writes fields needs the full
// definition in scope first.
struct TW_DEVICEEVENT;
struct TW_FILESYSTEM;
struct TW_PASSTHRU;
struct TW_SETUPFILEXFER;
struct TW_STATUSUTF8;
struct TW_EXTIMAGEINFO;
struct TW_GRAYRESPONSE;
struct TW_RGBRESPONSE;
struct TW_JPEGCOMPRESSION;
struct TW_PALETTE8;
struct TW_AUDIOINFO;

namespace engine {
// True when any instance in openSources (this one included) is in state 5, 6
// or 7. Defined by the engine entry, which owns openSources; called with
// engineMutex held, from MSG_ENABLEDS only.
bool anyOpenSourceInStates5to7();
}  // namespace engine

namespace Twpp {

// TWAIN states 3 to 7 as a bit set, so a table row can name what it admits.
using StateSet = std::uint8_t;
// Sets bit s for each state s in the range, both ends included, so states(4, 6) is 16 + 32 + 64 =
// 112. Keep `to` at 7 or below: a StateSet has eight bits and the cast drops anything higher. If
// `from` is above `to`, the set is empty and admits nothing.
constexpr StateSet states(TW_UINT16 from, TW_UINT16 to) {
    StateSet set = 0;
    for (TW_UINT16 s = from; s <= to; ++s) set = static_cast<StateSet>(set | (1u << s));
    return set;
}
// only(4) is 16, the single bit 4.
constexpr StateSet only(TW_UINT16 s) { return states(s, s); }
// Bits 3 to 7, 8 + 16 + 32 + 64 + 128 = 248. Bits 0 to 2 stay clear, so a state below 3 is not
// admitted even here.
constexpr StateSet anyState = states(3, 7);
// The range test comes first so that an out-of-range state never reaches the shift. For example,
// only(4) against state 5 gives 16 & 32 = 0, which route answers with TWCC_SEQERROR.
constexpr bool admits(StateSet set, TW_UINT16 s) { return s <= 7 && (set & (1u << s)) != 0; }

// The identity record a source holds until MSG_OPENDS overwrites it: Id 0,
// version 0.0, English / United Kingdom, protocol 2.3, DF_DS2 | DG_CONTROL,
// every text zero-filled.
TW_IDENTITY defaultIdentityRecord() noexcept;

// Sets appContainer for one call and puts the previous value back however
// the call ends.
class AppContainerScope {
public:
    // Saves the old value before `data` is looked at, so the destructor has something right to
    // restore even when `data` is null or `dat` carries no handle. In those cases appContainer
    // keeps the value it had. The handle is read on entry, so a handler that later overwrites the
    // application's field does not change which handle is protected.
    AppContainerScope(TW_UINT16 dat, TW_MEMREF data) noexcept;
    // Restoring the saved value rather than null lets calls nest: when an inner call ends, the
    // outer call's handle is protected again.
    ~AppContainerScope() { appContainer = previous_; }
    // A copy would put the old value back a second time, possibly in the middle of a later call.
    AppContainerScope(const AppContainerScope&) = delete;
    AppContainerScope& operator=(const AppContainerScope&) = delete;

private:
    TW_HANDLE previous_;
};

// Base of a concrete source, which passes itself as Derived. Handlers are reached through virtual
// calls; Derived is needed just so that route can name Derived::anotherSourceEnabled(), a static
// that a virtual call could not replace.
template <class Derived, int N>
class SourceFromThis {
public:
    // A new source starts in state 3, where MSG_OPENDS is admitted and most other work is refused.
    // Until a status is stored, DAT_STATUS reads TWCC_BUMMER.
    SourceFromThis() noexcept
        : sourceId(defaultIdentityRecord()), appId(defaultIdentityRecord()), lastStatus{TWCC_BUMMER, 0}, state(3) {}
    // Virtual, so a source can be deleted through a pointer to this base.
    virtual ~SourceFromThis() = default;
    // Each object stands for one opened source with its own state and identities, so a copy would
    // be a second state machine for the same session.
    SourceFromThis(const SourceFromThis&) = delete;
    SourceFromThis& operator=(const SourceFromThis&) = delete;

    // The only way in. Never throws: out of memory answers TWCC_LOWMEMORY,
    // anything else TWCC_BUMMER, both without a state move.
    Result call(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) noexcept {
        // Tested before anything else because the rest of the path takes the origin by reference
        // and openDs copies the record behind it.
        if (origin == nullptr) return badProtocol();
        // Declared outside the try block so that it outlives it. Capability objects destroyed
        // while an exception unwinds still see the application's handle in appContainer and leave
        // that block alone.
        AppContainerScope scope(dat, data);
        try {
            // The path from here is group, then data type, then message: dispatch, dispatchGroup,
            // a group method, toTypeDispatcher, a per-type method, route, and at last the handler.
            return dispatch(*origin, dg, dat, msg, data);
        } catch (const std::bad_alloc&) {
            // The function is noexcept, so an exception that got past these two clauses would end
            // the process. The move of a table row is made after its handler returns, which is why
            // a throwing handler skips it.
            return lowMemory();
        } catch (...) {
            return bummer();
        }
    }

    const TW_IDENTITY& applicationIdentity() const noexcept { return appId; }
    const TW_IDENTITY& sourceIdentity() const noexcept { return sourceId; }
    TW_UINT16 currentState() const noexcept { return state; }
    TW_STATUS lastStatusValue() const noexcept { return lastStatus; }
    // call() does not store the status it returns. Its caller has to do so through this setter, or
    // the next DAT_STATUS reports an older answer.
    void setLastStatus(TW_STATUS status) noexcept { lastStatus = status; }

    // MSG_ENABLEDS's "no source enabled" test. Derived may hide this with a
    // static member of the same name (tests do); by default the engine
    // entry answers from openSources.
    static bool anotherSourceEnabled() { return engine::anyOpenSourceInStates5to7(); }

protected:
    // ---- Dispatch -------------------------------------------------------
    // Capability exceptions become TWCC_BADVALUE here; everything else goes
    // on to call().
    virtual Result dispatch(TW_IDENTITY& origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        // CapabilityException has to be caught at this level: in call() it would fall into the
        // catch-all and come out as TWCC_BUMMER. A plain Twpp::Exception, outside the capability
        // family, does take that way.
        try {
            return dispatchGroup(origin, dg, dat, msg, data);
        } catch (const CapabilityException&) {
            return badValue();
        }
    }

    // The group is compared as a whole: DG_CONTROL | DG_IMAGE is no group.
    Result dispatchGroup(TW_IDENTITY& origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        // No bits are tested: DG_CONTROL | DG_IMAGE is 1 | 2 = 3, equals none of the cases and
        // ends in the default.
        switch (dg) {
            case DG_CONTROL: return controlGroup(origin, dat, msg, data);
            case DG_IMAGE: return imageGroup(origin, dat, msg, data);
            case DG_AUDIO: return audioGroup(origin, dat, msg, data);
            default: return badProtocol();
        }
    }

    // A derived class can step in at three depths: the whole group here, one data type in a method
    // such as capability(), or one message in a handler such as capabilityGet(). An override of
    // the first two bypasses the state tables unless it calls the base method.
    virtual Result controlGroup(TW_IDENTITY& origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        // No control triplet goes without data, so null is refused before
        // the type is looked at.
        if (data == nullptr) return badValue();
        // The null test above is what lets the handlers and helpers below dereference `data`
        // without looking again.
        return toTypeDispatcher(controlTypes(), origin, dat, msg, data);
    }

    // With MessageFirst, an unlisted message answers TWCC_BADPROTOCOL in every state, while a
    // listed one at the wrong time, such as MSG_SET in state 5, answers TWCC_SEQERROR.
    virtual Result capability(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_CAPABILITY, Order::MessageFirst, origin, msg, data);
    }
    // The Capability is the application's own record, so what a handler writes there is the
    // answer. Assigning a newly built Capability to it replaces the handle, and the application's
    // block survives because appContainer holds it for this call. The default refusal returns
    // TWRC_FAILURE, which triggers no state move.
    virtual Result capabilityGet(TW_IDENTITY&, Capability&) { return badProtocol(); }
    virtual Result capabilityGetCurrent(TW_IDENTITY&, Capability&) { return badProtocol(); }
    virtual Result capabilityGetDefault(TW_IDENTITY&, Capability&) { return badProtocol(); }
    virtual Result capabilityGetHelp(TW_IDENTITY&, Capability&) { return badProtocol(); }
    virtual Result capabilityGetLabel(TW_IDENTITY&, Capability&) { return badProtocol(); }
    virtual Result capabilityGetLabelEnum(TW_IDENTITY&, Capability&) { return badProtocol(); }
    virtual Result capabilityQuerySupport(TW_IDENTITY&, Capability&) { return badProtocol(); }
    virtual Result capabilityReset(TW_IDENTITY&, Capability&) { return badProtocol(); }
    // Takes no Capability because the reset is not about one capability. The application must
    // still pass non-null data, since controlGroup tests that before the message is known.
    virtual Result capabilityResetAll(TW_IDENTITY&) { return badProtocol(); }
    // route has made sure that hContainer is not null. ConType, item type and contents are still
    // unchecked; the typed accessors such as currentItem test them and throw, which dispatch turns
    // into TWCC_BADVALUE.
    virtual Result capabilitySet(TW_IDENTITY&, Capability&) { return badProtocol(); }
    virtual Result capabilitySetConstraint(TW_IDENTITY&, Capability&) { return badProtocol(); }

    // With StateFirst, any message outside state 4 answers TWCC_SEQERROR, even one the table does
    // not list. In state 4 an unlisted message still gets TWCC_BADPROTOCOL.
    virtual Result customDsData(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_CUSTOMDSDATA, Order::StateFirst, origin, msg, data);
    }
    virtual Result customDsDataGet(TW_IDENTITY&, TW_CUSTOMDSDATA&) { return badProtocol(); }
    virtual Result customDsDataSet(TW_IDENTITY&, TW_CUSTOMDSDATA&) { return badProtocol(); }

    virtual Result deviceEvent(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_DEVICEEVENT, Order::MessageFirst, origin, msg, data);
    }
    virtual Result deviceEventGet(TW_IDENTITY&, TW_DEVICEEVENT&) { return badProtocol(); }

    virtual Result event(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_EVENT, Order::MessageFirst, origin, msg, data);
    }
    // Reached in states 5 to 7 only. The default is a failure, not notDsEvent(), so a source that
    // can be enabled should override it to tell the application whether an event was its own.
    virtual Result eventProcess(TW_IDENTITY&, TW_EVENT&) { return badProtocol(); }

    virtual Result identity(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_IDENTITY, Order::MessageFirst, origin, msg, data);
    }
    // Runs while the state is still 3, with sourceId and appId already filled in. Success moves
    // the source to 4; any other return code leaves it in 3, where the open can be tried again.
    virtual Result identityOpenDs(TW_IDENTITY&) { return badProtocol(); }
    // Runs in state 4 and goes to 3 on success. A refusal keeps the source open, so a derived
    // class that can be opened has to override this too.
    virtual Result identityCloseDs(TW_IDENTITY&) { return badProtocol(); }

    // The states differ by message: MSG_GETINFO is admitted in all of them, the three that walk a
    // directory listing in 4 to 6, and the rest in 4.
    virtual Result fileSystem(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_FILESYSTEM, Order::MessageFirst, origin, msg, data);
    }
    virtual Result fileSystemAutomaticCaptureDirectory(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemChangeDirectory(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemCopy(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemCreateDirectory(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemDelete(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemFormatMedia(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemGetClose(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemGetFirstFile(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemGetInfo(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemGetNextFile(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }
    virtual Result fileSystemRename(TW_IDENTITY&, TW_FILESYSTEM&) { return badProtocol(); }

    virtual Result passThrough(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_PASSTHRU, Order::MessageFirst, origin, msg, data);
    }
    virtual Result passThroughPassThrough(TW_IDENTITY&, TW_PASSTHRU&) { return badProtocol(); }

    virtual Result pendingXfers(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_PENDINGXFERS, Order::MessageFirst, origin, msg, data);
    }
    virtual Result pendingXfersGet(TW_IDENTITY&, TW_PENDINGXFERS&) { return badProtocol(); }
    // Must write Count before it answers success, because the framework reads it right after to
    // choose the next state. From an image transfer, Count 2 leads to state 6 and Count 0 to state
    // 5.
    virtual Result pendingXfersEnd(TW_IDENTITY&, TW_PENDINGXFERS&) { return badProtocol(); }
    // Count plays no part in the move here: for images, success goes to state 5 whatever the
    // record holds.
    virtual Result pendingXfersReset(TW_IDENTITY&, TW_PENDINGXFERS&) { return badProtocol(); }
    // Makes no move, so the source stays in state 6 and the transfers still pending can go on.
    virtual Result pendingXfersStopFeeder(TW_IDENTITY&, TW_PENDINGXFERS&) { return badProtocol(); }

    virtual Result setupFileXfer(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_SETUPFILEXFER, Order::MessageFirst, origin, msg, data);
    }
    virtual Result setupFileXferGet(TW_IDENTITY&, TW_SETUPFILEXFER&) { return badProtocol(); }
    virtual Result setupFileXferGetDefault(TW_IDENTITY&, TW_SETUPFILEXFER&) { return badProtocol(); }
    virtual Result setupFileXferSet(TW_IDENTITY&, TW_SETUPFILEXFER&) { return badProtocol(); }
    virtual Result setupFileXferReset(TW_IDENTITY&, TW_SETUPFILEXFER&) { return badProtocol(); }

    virtual Result setupMemXfer(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_SETUPMEMXFER, Order::MessageFirst, origin, msg, data);
    }
    virtual Result setupMemXferGet(TW_IDENTITY&, TW_SETUPMEMXFER&) { return badProtocol(); }

    virtual Result status(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_STATUS, Order::MessageFirst, origin, msg, data);
    }
    // Reports the status of the previous call to this source; the engine
    // entry then stores this call's success as the new last status.
    virtual Result statusGet(TW_IDENTITY&, TW_STATUS& data) {
        // The stored status is copied and not cleared here, so this method can be called directly
        // without changing what the source remembers.
        data = lastStatus;
        return success();
    }

    virtual Result statusUtf8(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_STATUSUTF8, Order::MessageFirst, origin, msg, data);
    }
    virtual Result statusUtf8Get(TW_IDENTITY&, TW_STATUSUTF8&) { return badProtocol(); }

    virtual Result userInterface(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_USERINTERFACE, Order::MessageFirst, origin, msg, data);
    }
    // Success takes the source from 5 back to 4. On any other return code it remains enabled.
    virtual Result userInterfaceDisable(TW_IDENTITY&, TW_USERINTERFACE&) { return badProtocol(); }
    // The state is 4 while this runs. A source that shows no window and has an image ready may set
    // `state` to 6 itself, and the framework then leaves it there.
    virtual Result userInterfaceEnable(TW_IDENTITY&, TW_USERINTERFACE&) { return badProtocol(); }
    // Differs from userInterfaceEnable in its move: success sets state 5 outright, over anything
    // the handler set itself, and TWRC_CHECKSTATUS makes no move. The test for other enabled
    // sources is not made either.
    virtual Result userInterfaceEnableUiOnly(TW_IDENTITY&, TW_USERINTERFACE&) { return badProtocol(); }

    virtual Result xferGroup(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(controlTable(), DAT_XFERGROUP, Order::MessageFirst, origin, msg, data);
    }
    // Also called by the framework itself, through transferGroup, after a successful MSG_ENDXFER
    // or MSG_RESET. An override should therefore just report the group and have no side effects.
    virtual Result xferGroupGet(TW_IDENTITY&, TW_UINT32&) { return badProtocol(); }
    virtual Result xferGroupSet(TW_IDENTITY&, TW_UINT32&) { return badProtocol(); }

    virtual Result imageGroup(TW_IDENTITY& origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        // The file transfer is the one image triplet that comes without data.
        if (data == nullptr && dat != DAT_IMAGEFILEXFER) return badValue();
        // Past this point `data` can be null for DAT_IMAGEFILEXFER alone, and toType drops the
        // argument for that type.
        return toTypeDispatcher(imageTypes(), origin, dat, msg, data);
    }

    virtual Result extImageInfo(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_EXTIMAGEINFO, Order::MessageFirst, origin, msg, data);
    }
    virtual Result extImageInfoGet(TW_IDENTITY&, TW_EXTIMAGEINFO&) { return badProtocol(); }

    // Tests for state 4 before the message, so a bad message in state 6 answers TWCC_SEQERROR, not
    // TWCC_BADPROTOCOL.
    virtual Result grayResponse(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_GRAYRESPONSE, Order::StateFirst, origin, msg, data);
    }
    virtual Result grayResponseSet(TW_IDENTITY&, TW_GRAYRESPONSE&) { return badProtocol(); }
    virtual Result grayResponseReset(TW_IDENTITY&, TW_GRAYRESPONSE&) { return badProtocol(); }

    virtual Result iccProfile(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_ICCPROFILE, Order::MessageFirst, origin, msg, data);
    }
    virtual Result iccProfileGet(TW_IDENTITY&, TW_MEMORY&) { return badProtocol(); }

    // Hands route a null pointer, which holds as long as the rows of this type use a handler
    // without data, no container check, and a move that does not read the record.
    virtual Result imageFileXfer(TW_IDENTITY& origin, TW_UINT16 msg) {
        return route(imageTable(), DAT_IMAGEFILEXFER, Order::MessageFirst, origin, msg, nullptr);
    }
    virtual Result imageFileXferGet(TW_IDENTITY&) { return badProtocol(); }

    virtual Result imageInfo(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_IMAGEINFO, Order::MessageFirst, origin, msg, data);
    }
    virtual Result imageInfoGet(TW_IDENTITY&, TW_IMAGEINFO&) { return badProtocol(); }

    virtual Result imageLayout(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_IMAGELAYOUT, Order::MessageFirst, origin, msg, data);
    }
    virtual Result imageLayoutGet(TW_IDENTITY&, TW_IMAGELAYOUT&) { return badProtocol(); }
    virtual Result imageLayoutGetDefault(TW_IDENTITY&, TW_IMAGELAYOUT&) { return badProtocol(); }
    virtual Result imageLayoutSet(TW_IDENTITY&, TW_IMAGELAYOUT&) { return badProtocol(); }
    virtual Result imageLayoutReset(TW_IDENTITY&, TW_IMAGELAYOUT&) { return badProtocol(); }

    virtual Result imageMemFileXfer(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_IMAGEMEMFILEXFER, Order::MessageFirst, origin, msg, data);
    }
    virtual Result imageMemFileXferGet(TW_IDENTITY&, TW_IMAGEMEMXFER&) { return badProtocol(); }

    virtual Result imageMemXfer(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_IMAGEMEMXFER, Order::MessageFirst, origin, msg, data);
    }
    // Called once per strip or tile. The first call comes in state 6, and both TWRC_SUCCESS (more
    // to come) and TWRC_XFERDONE (last one) lead to 7, where later calls are admitted as well. A
    // failure in state 6 leaves the source there.
    virtual Result imageMemXferGet(TW_IDENTITY&, TW_IMAGEMEMXFER&) { return badProtocol(); }

    virtual Result imageNativeXfer(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_IMAGENATIVEXFER, Order::MessageFirst, origin, msg, data);
    }
    // `data` is the application's TW_HANDLE variable; the handle it holds on
    // the way in is appContainer and is never freed.
    virtual Result imageNativeXferGet(TW_IDENTITY&, TW_HANDLE&) { return badProtocol(); }

    virtual Result jpegCompression(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_JPEGCOMPRESSION, Order::MessageFirst, origin, msg, data);
    }
    virtual Result jpegCompressionGet(TW_IDENTITY&, TW_JPEGCOMPRESSION&) { return badProtocol(); }
    virtual Result jpegCompressionGetDefault(TW_IDENTITY&, TW_JPEGCOMPRESSION&) { return badProtocol(); }
    virtual Result jpegCompressionSet(TW_IDENTITY&, TW_JPEGCOMPRESSION&) { return badProtocol(); }
    virtual Result jpegCompressionReset(TW_IDENTITY&, TW_JPEGCOMPRESSION&) { return badProtocol(); }

    virtual Result palette8(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_PALETTE8, Order::MessageFirst, origin, msg, data);
    }
    virtual Result palette8Get(TW_IDENTITY&, TW_PALETTE8&) { return badProtocol(); }
    virtual Result palette8GetDefault(TW_IDENTITY&, TW_PALETTE8&) { return badProtocol(); }
    virtual Result palette8Set(TW_IDENTITY&, TW_PALETTE8&) { return badProtocol(); }
    virtual Result palette8Reset(TW_IDENTITY&, TW_PALETTE8&) { return badProtocol(); }

    virtual Result rgbResponse(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(imageTable(), DAT_RGBRESPONSE, Order::StateFirst, origin, msg, data);
    }
    virtual Result rgbResponseSet(TW_IDENTITY&, TW_RGBRESPONSE&) { return badProtocol(); }
    virtual Result rgbResponseReset(TW_IDENTITY&, TW_RGBRESPONSE&) { return badProtocol(); }

    virtual Result audioGroup(TW_IDENTITY& origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        // Same exception as for images: the file transfer is the one type here that may come
        // without data.
        if (data == nullptr && dat != DAT_AUDIOFILEXFER) return badValue();
        return toTypeDispatcher(audioTypes(), origin, dat, msg, data);
    }

    virtual Result audioFileXfer(TW_IDENTITY& origin, TW_UINT16 msg) {
        return route(audioTable(), DAT_AUDIOFILEXFER, Order::MessageFirst, origin, msg, nullptr);
    }
    virtual Result audioFileXferGet(TW_IDENTITY&) { return badProtocol(); }

    virtual Result audioInfo(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(audioTable(), DAT_AUDIOINFO, Order::MessageFirst, origin, msg, data);
    }
    virtual Result audioInfoGet(TW_IDENTITY&, TW_AUDIOINFO&) { return badProtocol(); }

    virtual Result audioNativeXfer(TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        return route(audioTable(), DAT_AUDIONATIVEXFER, Order::MessageFirst, origin, msg, data);
    }
    virtual Result audioNativeXferGet(TW_IDENTITY&, TW_HANDLE&) { return badProtocol(); }

    // ---- Fields ---------------------------------------------------------
    TW_IDENTITY sourceId;   // as the manager passed it with MSG_OPENDS
    // Written by openDs alone and not cleared on MSG_CLOSEDS, so it still names the last
    // application after the source has closed.
    TW_IDENTITY appId;      // the origin of MSG_OPENDS; the engine entry's key
    TW_STATUS lastStatus;   // written by the engine entry after every call
    // Protected, not private, so a handler can move on by itself. Keep it within 3 to 7; admits()
    // refuses every other value, which would leave no listed message usable.
    TW_UINT16 state;        // TWAIN state, 3 to 7

private:
    using Self = SourceFromThis;
    using Invoke = Result (*)(Self&, TW_IDENTITY& origin, TW_MEMREF data);

    // Per-row test made after the state test.
    enum class Check : std::uint8_t {
        None,
        Container,      // MSG_SET / MSG_SETCONSTRAINT need a container handle
        NoneEnabled,    // MSG_ENABLEDS: no open source in 5, 6 or 7
    };

    // State move after the handler's answer.
    struct Move {
        // OnAnswer needs just the return code. The other moves have a kind of their own because
        // they also look at the current state, the Count in the record or the transfer group.
        enum class Kind : std::uint8_t { None, OnAnswer, EnableDs, EndXfer, ResetXfers };
        Kind kind;
        // Eight bits, so return codes 0 to 7 can be named.
        std::uint8_t answers;  // bit per return code, for OnAnswer
        // Target state for OnAnswer and EnableDs. EndXfer and ResetXfers work theirs out and
        // ignore this field.
        TW_UINT16 to;
    };
    static constexpr Move stay{Move::Kind::None, 0, 0};
    // TWRC_SUCCESS is 0 and gives 1; TWRC_XFERDONE is 6 and gives 64. A code of 8 would shift out
    // of the byte and give 0, so applyMove tests the range before it calls this.
    static constexpr std::uint8_t rcBit(TW_UINT16 rc) { return static_cast<std::uint8_t>(1u << rc); }
    static constexpr Move on(TW_UINT16 rc, TW_UINT16 to) { return Move{Move::Kind::OnAnswer, rcBit(rc), to}; }
    // For an answer that may come in two forms: TWRC_SUCCESS with TWRC_XFERDONE gives 1 | 64 = 65,
    // and either one makes the move.
    static constexpr Move on(TW_UINT16 rc1, TW_UINT16 rc2, TW_UINT16 to) {
        return Move{Move::Kind::OnAnswer, static_cast<std::uint8_t>(rcBit(rc1) | rcBit(rc2)), to};
    }
    // Success or check-status while still in 4 moves to 5; a handler that
    // moved on by itself (enabling without UI) is left where it went.
    static constexpr Move enableDs{Move::Kind::EnableDs, 0, 5};
    // Success: 6 for an audio group or a Count left non-zero, else 5.
    static constexpr Move endXfer{Move::Kind::EndXfer, 0, 0};
    // Success: 5, unless the transfer group is audio (stays 6).
    static constexpr Move resetXfers{Move::Kind::ResetXfers, 0, 0};

    // One line of the state machine: which pair it answers, when, by whom, and what follows. The
    // pair is the key and should appear once per table, because the search stops at the first
    // match.
    struct Row {
        TW_UINT16 dat;
        TW_UINT16 msg;
        StateSet admitted;
        Invoke handler;
        Move move;
        // Defaulted so that rows without an extra test can leave it out.
        Check check = Check::None;
    };

    // The three state-first dispatchers test "state 4" before the message.
    enum class Order { MessageFirst, StateFirst };

    // Calls a handler with the data cast to its record.
    template <class H>
    struct HandlerData;
    // Takes the record type out of a handler's member pointer, so a table row need not repeat it.
    // The primary template has no body: a handler with any other signature fails to compile
    // instead of being cast wrongly.
    template <class C, class D>
    struct HandlerData<Result (C::*)(TW_IDENTITY&, D&)> {
        using type = D;
    };
    // void marks a handler that takes no record; invoke tests for it.
    template <class C>
    struct HandlerData<Result (C::*)(TW_IDENTITY&)> {
        using type = void;
    };

    // Makes one plain static function per handler, which gives all rows the same pointer type
    // whatever record they take. H points to a virtual member, so calling through it still lands
    // in the derived class's override.
    template <auto H>
    static Result invoke(Self& self, TW_IDENTITY& origin, TW_MEMREF data) {
        using D = typename HandlerData<decltype(H)>::type;
        // Decided at compile time, so each instance holds just the branch for its own record type
        // and the others need not compile.
        if constexpr (std::is_void_v<D>) {
            return (self.*H)(origin);
        } else if constexpr (std::is_same_v<D, Capability>) {
            // The application passes a TW_CAPABILITY. The cast works because Capability holds that
            // one record and the static_asserts in capability.h keep size and alignment equal.
            return (self.*H)(origin, Capability::inPlace(*static_cast<TW_CAPABILITY*>(data)));
        } else {
            // The DAT and MSG are all that tells what `data` points to, so a row must name a
            // handler whose record type belongs to its DAT.
            return (self.*H)(origin, *static_cast<D*>(data));
        }
    }

    // DAT_IDENTITY / MSG_GET: the record the manager passed at MSG_OPENDS.
    static Result identityGet(Self& self, TW_IDENTITY&, TW_MEMREF data) {
        // Answered here without a virtual handler, so a source that wants another reply has to
        // override identity(). Before the first MSG_OPENDS this hands out the default record.
        std::memcpy(data, &self.sourceId, sizeof(TW_IDENTITY));
        return success();
    }

    // DAT_IDENTITY / MSG_OPENDS: the copies stay even when the handler fails.
    static Result openDs(Self& self, TW_IDENTITY& origin, TW_MEMREF data) {
        // Both copies are made before the handler runs, so that identityOpenDs can already rely on
        // sourceIdentity() and applicationIdentity().
        std::memcpy(&self.sourceId, data, sizeof(TW_IDENTITY));
        std::memcpy(&self.appId, &origin, sizeof(TW_IDENTITY));
        // The handler's answer goes back to route, where the row's move to state 4 depends on it.
        return self.identityOpenDs(origin);
    }

    // DG_CONTROL, read against the TWAIN state table row by row.
    static std::span<const Row> controlTable() {
        // Read a row as pair, admitted states, handler, move, and optional check. To add a
        // message, add its row here; a new DAT also needs a line in controlTypes(), or its rows
        // are never reached. The order of rows has no effect as long as no pair appears twice.
        static constexpr Row rows[] = {
            {DAT_CAPABILITY, MSG_GET, anyState, &invoke<&Self::capabilityGet>, stay},
            {DAT_CAPABILITY, MSG_GETCURRENT, anyState, &invoke<&Self::capabilityGetCurrent>, stay},
            {DAT_CAPABILITY, MSG_GETDEFAULT, anyState, &invoke<&Self::capabilityGetDefault>, stay},
            {DAT_CAPABILITY, MSG_GETHELP, only(4), &invoke<&Self::capabilityGetHelp>, stay},
            {DAT_CAPABILITY, MSG_GETLABEL, only(4), &invoke<&Self::capabilityGetLabel>, stay},
            {DAT_CAPABILITY, MSG_GETLABELENUM, only(4), &invoke<&Self::capabilityGetLabelEnum>, stay},
            {DAT_CAPABILITY, MSG_QUERYSUPPORT, anyState, &invoke<&Self::capabilityQuerySupport>, stay},
            {DAT_CAPABILITY, MSG_RESET, only(4), &invoke<&Self::capabilityReset>, stay},
            {DAT_CAPABILITY, MSG_RESETALL, only(4), &invoke<&Self::capabilityResetAll>, stay},
            {DAT_CAPABILITY, MSG_SET, only(4), &invoke<&Self::capabilitySet>, stay, Check::Container},
            {DAT_CAPABILITY, MSG_SETCONSTRAINT, only(4), &invoke<&Self::capabilitySetConstraint>, stay,
             Check::Container},
            {DAT_CUSTOMDSDATA, MSG_GET, only(4), &invoke<&Self::customDsDataGet>, stay},
            {DAT_CUSTOMDSDATA, MSG_SET, only(4), &invoke<&Self::customDsDataSet>, stay},
            {DAT_DEVICEEVENT, MSG_GET, anyState, &invoke<&Self::deviceEventGet>, stay},
            {DAT_EVENT, MSG_PROCESSEVENT, states(5, 7), &invoke<&Self::eventProcess>, stay},
            {DAT_IDENTITY, MSG_GET, anyState, &identityGet, stay},
            {DAT_IDENTITY, MSG_OPENDS, only(3), &openDs, on(TWRC_SUCCESS, 4)},
            {DAT_IDENTITY, MSG_CLOSEDS, only(4), &invoke<&Self::identityCloseDs>, on(TWRC_SUCCESS, 3)},
            {DAT_FILESYSTEM, MSG_AUTOMATICCAPTUREDIRECTORY, only(4),
             &invoke<&Self::fileSystemAutomaticCaptureDirectory>, stay},
            {DAT_FILESYSTEM, MSG_CHANGEDIRECTORY, only(4), &invoke<&Self::fileSystemChangeDirectory>, stay},
            {DAT_FILESYSTEM, MSG_COPY, only(4), &invoke<&Self::fileSystemCopy>, stay},
            {DAT_FILESYSTEM, MSG_CREATEDIRECTORY, only(4), &invoke<&Self::fileSystemCreateDirectory>, stay},
            {DAT_FILESYSTEM, MSG_DELETE, only(4), &invoke<&Self::fileSystemDelete>, stay},
            {DAT_FILESYSTEM, MSG_FORMATMEDIA, only(4), &invoke<&Self::fileSystemFormatMedia>, stay},
            {DAT_FILESYSTEM, MSG_GETCLOSE, states(4, 6), &invoke<&Self::fileSystemGetClose>, stay},
            {DAT_FILESYSTEM, MSG_GETFIRSTFILE, states(4, 6), &invoke<&Self::fileSystemGetFirstFile>, stay},
            {DAT_FILESYSTEM, MSG_GETINFO, anyState, &invoke<&Self::fileSystemGetInfo>, stay},
            {DAT_FILESYSTEM, MSG_GETNEXTFILE, states(4, 6), &invoke<&Self::fileSystemGetNextFile>, stay},
            {DAT_FILESYSTEM, MSG_RENAME, only(4), &invoke<&Self::fileSystemRename>, stay},
            {DAT_PASSTHRU, MSG_PASSTHRU, anyState, &invoke<&Self::passThroughPassThrough>, stay},
            {DAT_PENDINGXFERS, MSG_GET, states(4, 7), &invoke<&Self::pendingXfersGet>, stay},
            {DAT_PENDINGXFERS, MSG_ENDXFER, states(6, 7), &invoke<&Self::pendingXfersEnd>, endXfer},
            {DAT_PENDINGXFERS, MSG_RESET, only(6), &invoke<&Self::pendingXfersReset>, resetXfers},
            {DAT_PENDINGXFERS, MSG_STOPFEEDER, only(6), &invoke<&Self::pendingXfersStopFeeder>, stay},
            {DAT_SETUPFILEXFER, MSG_GET, states(4, 6), &invoke<&Self::setupFileXferGet>, stay},
            {DAT_SETUPFILEXFER, MSG_GETDEFAULT, states(4, 6), &invoke<&Self::setupFileXferGetDefault>, stay},
            {DAT_SETUPFILEXFER, MSG_SET, states(4, 6), &invoke<&Self::setupFileXferSet>, stay},
            {DAT_SETUPFILEXFER, MSG_RESET, only(4), &invoke<&Self::setupFileXferReset>, stay},
            {DAT_SETUPMEMXFER, MSG_GET, states(4, 6), &invoke<&Self::setupMemXferGet>, stay},
            {DAT_STATUS, MSG_GET, anyState, &invoke<&Self::statusGet>, stay},
            {DAT_STATUSUTF8, MSG_GET, anyState, &invoke<&Self::statusUtf8Get>, stay},
            {DAT_USERINTERFACE, MSG_DISABLEDS, only(5), &invoke<&Self::userInterfaceDisable>, on(TWRC_SUCCESS, 4)},
            {DAT_USERINTERFACE, MSG_ENABLEDS, only(4), &invoke<&Self::userInterfaceEnable>, enableDs,
             Check::NoneEnabled},
            {DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, only(4), &invoke<&Self::userInterfaceEnableUiOnly>,
             on(TWRC_SUCCESS, 5)},
            {DAT_XFERGROUP, MSG_GET, states(4, 6), &invoke<&Self::xferGroupGet>, stay},
            {DAT_XFERGROUP, MSG_SET, only(6), &invoke<&Self::xferGroupSet>, stay},
        };
        // The array is static, so the span stays valid after the return.
        return rows;
    }

    // DG_IMAGE. The moves after the refused transfers (file, memory file)
    // never happen with the default refusal, but belong to the framework.
    static std::span<const Row> imageTable() {
        // The single-step transfers are admitted in state 6 and go to 7 on TWRC_XFERDONE, so a
        // second attempt without MSG_ENDXFER in between answers TWCC_SEQERROR. Any other answer,
        // such as a cancel, leaves the source in 6.
        static constexpr Row rows[] = {
            {DAT_EXTIMAGEINFO, MSG_GET, only(7), &invoke<&Self::extImageInfoGet>, stay},
            {DAT_GRAYRESPONSE, MSG_SET, only(4), &invoke<&Self::grayResponseSet>, stay},
            {DAT_GRAYRESPONSE, MSG_RESET, only(4), &invoke<&Self::grayResponseReset>, stay},
            {DAT_ICCPROFILE, MSG_GET, states(6, 7), &invoke<&Self::iccProfileGet>, stay},
            {DAT_IMAGEFILEXFER, MSG_GET, only(6), &invoke<&Self::imageFileXferGet>, on(TWRC_XFERDONE, 7)},
            {DAT_IMAGEINFO, MSG_GET, states(6, 7), &invoke<&Self::imageInfoGet>, stay},
            {DAT_IMAGELAYOUT, MSG_GET, states(4, 6), &invoke<&Self::imageLayoutGet>, stay},
            {DAT_IMAGELAYOUT, MSG_GETDEFAULT, states(4, 6), &invoke<&Self::imageLayoutGetDefault>, stay},
            {DAT_IMAGELAYOUT, MSG_SET, only(4), &invoke<&Self::imageLayoutSet>, stay},
            {DAT_IMAGELAYOUT, MSG_RESET, only(4), &invoke<&Self::imageLayoutReset>, stay},
            {DAT_IMAGEMEMFILEXFER, MSG_GET, only(6), &invoke<&Self::imageMemFileXferGet>, on(TWRC_XFERDONE, 7)},
            {DAT_IMAGEMEMXFER, MSG_GET, states(6, 7), &invoke<&Self::imageMemXferGet>,
             on(TWRC_SUCCESS, TWRC_XFERDONE, 7)},
            {DAT_IMAGENATIVEXFER, MSG_GET, only(6), &invoke<&Self::imageNativeXferGet>, on(TWRC_XFERDONE, 7)},
            {DAT_JPEGCOMPRESSION, MSG_GET, states(4, 6), &invoke<&Self::jpegCompressionGet>, stay},
            {DAT_JPEGCOMPRESSION, MSG_GETDEFAULT, states(4, 6), &invoke<&Self::jpegCompressionGetDefault>, stay},
            {DAT_JPEGCOMPRESSION, MSG_SET, only(4), &invoke<&Self::jpegCompressionSet>, stay},
            {DAT_JPEGCOMPRESSION, MSG_RESET, only(4), &invoke<&Self::jpegCompressionReset>, stay},
            {DAT_PALETTE8, MSG_GET, states(4, 6), &invoke<&Self::palette8Get>, stay},
            {DAT_PALETTE8, MSG_GETDEFAULT, states(4, 6), &invoke<&Self::palette8GetDefault>, stay},
            {DAT_PALETTE8, MSG_SET, only(4), &invoke<&Self::palette8Set>, stay},
            {DAT_PALETTE8, MSG_RESET, only(4), &invoke<&Self::palette8Reset>, stay},
            {DAT_RGBRESPONSE, MSG_SET, only(4), &invoke<&Self::rgbResponseSet>, stay},
            {DAT_RGBRESPONSE, MSG_RESET, only(4), &invoke<&Self::rgbResponseReset>, stay},
        };
        return rows;
    }

    // DG_AUDIO.
    static std::span<const Row> audioTable() {
        // Same layout as the other two tables. DAT_AUDIOINFO can be asked both before and after
        // the transfer, in states 6 and 7.
        static constexpr Row rows[] = {
            {DAT_AUDIOFILEXFER, MSG_GET, only(6), &invoke<&Self::audioFileXferGet>, on(TWRC_XFERDONE, 7)},
            {DAT_AUDIOINFO, MSG_GET, states(6, 7), &invoke<&Self::audioInfoGet>, stay},
            {DAT_AUDIONATIVEXFER, MSG_GET, only(6), &invoke<&Self::audioNativeXferGet>, on(TWRC_SUCCESS, 7)},
        };
        return rows;
    }

    // Which per-type dispatcher serves a data argument type; a type not
    // listed is refused.
    using TypeDispatcher = Result (*)(Self&, TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data);
    // Links a data type to its virtual per-type method. It is kept apart from the message rows so
    // that an override of such a method sees every message of its type, including those without a
    // row.
    struct TypeRow {
        TW_UINT16 dat;
        TypeDispatcher dispatcher;
    };

    template <auto D>
    static Result toType(Self& self, TW_IDENTITY& origin, TW_UINT16 msg, TW_MEMREF data) {
        // Asks whether the method can be called without `data`; this holds for imageFileXfer and
        // audioFileXfer, and it keeps their shorter signature from needing a second pointer type
        // in TypeRow.
        if constexpr (std::is_invocable_v<decltype(D), Self&, TW_IDENTITY&, TW_UINT16>) {
            (void)data;  // the file transfers take no data
            return (self.*D)(origin, msg);
        } else {
            return (self.*D)(origin, msg, data);
        }
    }

    static std::span<const TypeRow> controlTypes() {
        // A type missing here answers TWCC_BADPROTOCOL in every state, whatever rows
        // controlTable() has for it.
        static constexpr TypeRow rows[] = {
            {DAT_CAPABILITY, &toType<&Self::capability>},
            {DAT_EVENT, &toType<&Self::event>},
            {DAT_IDENTITY, &toType<&Self::identity>},
            {DAT_PENDINGXFERS, &toType<&Self::pendingXfers>},
            {DAT_SETUPMEMXFER, &toType<&Self::setupMemXfer>},
            {DAT_SETUPFILEXFER, &toType<&Self::setupFileXfer>},
            {DAT_STATUS, &toType<&Self::status>},
            {DAT_USERINTERFACE, &toType<&Self::userInterface>},
            {DAT_XFERGROUP, &toType<&Self::xferGroup>},
            {DAT_CUSTOMDSDATA, &toType<&Self::customDsData>},
            {DAT_DEVICEEVENT, &toType<&Self::deviceEvent>},
            {DAT_FILESYSTEM, &toType<&Self::fileSystem>},
            {DAT_PASSTHRU, &toType<&Self::passThrough>},
            {DAT_STATUSUTF8, &toType<&Self::statusUtf8>},
        };
        return rows;
    }

    static std::span<const TypeRow> imageTypes() {
        // Must list the same types as imageTable(): a type listed here alone reaches its method,
        // but route then finds no row and refuses it.
        static constexpr TypeRow rows[] = {
            {DAT_IMAGEINFO, &toType<&Self::imageInfo>},
            {DAT_IMAGELAYOUT, &toType<&Self::imageLayout>},
            {DAT_IMAGEMEMXFER, &toType<&Self::imageMemXfer>},
            {DAT_IMAGENATIVEXFER, &toType<&Self::imageNativeXfer>},
            {DAT_IMAGEFILEXFER, &toType<&Self::imageFileXfer>},
            {DAT_GRAYRESPONSE, &toType<&Self::grayResponse>},
            {DAT_RGBRESPONSE, &toType<&Self::rgbResponse>},
            {DAT_JPEGCOMPRESSION, &toType<&Self::jpegCompression>},
            {DAT_PALETTE8, &toType<&Self::palette8>},
            {DAT_EXTIMAGEINFO, &toType<&Self::extImageInfo>},
            {DAT_ICCPROFILE, &toType<&Self::iccProfile>},
            {DAT_IMAGEMEMFILEXFER, &toType<&Self::imageMemFileXfer>},
        };
        return rows;
    }

    static std::span<const TypeRow> audioTypes() {
        // The same pairing holds with audioTable().
        static constexpr TypeRow rows[] = {
            {DAT_AUDIOFILEXFER, &toType<&Self::audioFileXfer>},
            {DAT_AUDIOINFO, &toType<&Self::audioInfo>},
            {DAT_AUDIONATIVEXFER, &toType<&Self::audioNativeXfer>},
        };
        return rows;
    }

    Result toTypeDispatcher(std::span<const TypeRow> types, TW_IDENTITY& origin, TW_UINT16 dat, TW_UINT16 msg,
                            TW_MEMREF data) {
        // A short linear search; the first match is used, so a type should appear once.
        for (const TypeRow& row : types)
            if (row.dat == dat) return row.dispatcher(*this, origin, msg, data);
        return badProtocol();
    }

    // The per-type rule: message, then state, then the row's own check, then
    // the handler and the row's move.
    Result route(std::span<const Row> table, TW_UINT16 dat, Order order, TW_IDENTITY& origin, TW_UINT16 msg,
                 TW_MEMREF data) {
        // Comes before the search on purpose. In state 5 an unknown message for DAT_CUSTOMDSDATA
        // stops here with TWCC_SEQERROR, while for DAT_CAPABILITY it gets past and ends in
        // TWCC_BADPROTOCOL.
        if (order == Order::StateFirst && state != 4) return seqError();
        const Row* found = nullptr;
        for (const Row& row : table) {
            // Both parts must match, since a message such as MSG_GET occurs under many types in
            // one table.
            if (row.dat == dat && row.msg == msg) {
                found = &row;
                break;
            }
        }
        if (found == nullptr) return badProtocol();
        // Being after the search, this tells the application that the request is known but comes
        // at the wrong time.
        if (!admits(found->admitted, state)) return seqError();
        // Made after the state test, so MSG_SET with a null container in state 5 answers
        // TWCC_SEQERROR and not TWCC_BADVALUE.
        switch (found->check) {
            case Check::None: break;
            case Check::Container:
                // Refuses a set request without a container before the handler runs, so an
                // override need not test the handle for null.
                if (!hasContainer(data)) return badValue();
                break;
            case Check::NoneEnabled:
                // This source cannot be the one found: the row admits state 4 alone, and the
                // question is about states 5 to 7. The name is looked up in Derived, so a static
                // of the same name there replaces the default.
                if (Derived::anotherSourceEnabled()) return seqError();
                break;
        }
        // If the handler throws, the next line is skipped and the state stays as the handler left
        // it.
        Result answer = found->handler(*this, origin, data);
        // Has to follow the handler, because the move may depend on its return code, on the Count
        // it wrote and on a state it set itself. The answer is passed on unchanged.
        applyMove(found->move, answer, origin, data);
        return answer;
    }

    // Out of line: inlined into the DAT_XFERGROUP path (whose data is a
    // TW_UINT32) GCC would warn about a read that the table never makes.
    [[gnu::noinline]] static bool hasContainer(TW_MEMREF data) {
        // Reads the record as a TW_CAPABILITY, so Check::Container belongs on DAT_CAPABILITY rows
        // only. Null `data` was refused in controlGroup.
        return static_cast<const TW_CAPABILITY*>(data)->hContainer != nullptr;
    }

    // Carries out the move a row asks for. Each branch either assigns `state` or leaves it alone;
    // the answer is never altered.
    void applyMove(const Move& move, const Result& answer, TW_IDENTITY& origin, TW_MEMREF data) {
        switch (move.kind) {
            case Move::Kind::None: return;
            case Move::Kind::OnAnswer:
                // The range test guards the bit test, as return codes from 8 up have no bit. With
                // on(TWRC_XFERDONE, 7) the mask is 64: an answer of 6 matches, while TWRC_FAILURE,
                // which is 1, gives 2 and does not.
                if (answer.rc < 8 && (move.answers & rcBit(answer.rc)) != 0) state = move.to;
                return;
            case Move::Kind::EnableDs:
                // If the handler set state 6 itself, the last condition is false and 6 stands;
                // without it the source would be pulled back to 5.
                if ((answer.rc == TWRC_SUCCESS || answer.rc == TWRC_CHECKSTATUS) && state == 4) state = move.to;
                return;
            case Move::Kind::EndXfer:
                // A failed end changes nothing, and Count is not read, since a refusing handler
                // may not have filled it in.
                if (answer.rc != TWRC_SUCCESS) return;
                // Asked before `state` is assigned, because the answer depends on the state the
                // transfer ended in. An audio group goes to 6 without a look at Count.
                if (transferGroup(origin) == DG_AUDIO)
                    state = 6;
                else
                    state = static_cast<TW_PENDINGXFERS*>(data)->Count != 0 ? 6 : 5;
                return;
            case Move::Kind::ResetXfers:
                if (answer.rc != TWRC_SUCCESS) return;
                // The row admits state 6 alone, and DAT_XFERGROUP / MSG_GET is admitted there, so
                // this query gets as far as the handler. A source that keeps the default refusal
                // counts as image and goes to 5.
                state = transferGroup(origin) == DG_AUDIO ? 6 : 5;
                return;
        }
    }

    // The group of the transfer that just ended, asked through our own
    // DAT_XFERGROUP dispatcher under its state rule (so from state 7 it is
    // refused). Anything but a successful answer means DG_IMAGE; the inner
    // answer is neither returned nor stored.
    TW_UINT32 transferGroup(TW_IDENTITY& origin) {
        // Set beforehand so that a handler that answers success without writing a group still
        // yields DG_IMAGE.
        TW_UINT32 group = DG_IMAGE;
        // Calls the per-type method and not call(), so appContainer and the stored status stay
        // those of the outer request. An exception travels up to the outer dispatch, and the move
        // is then not made.
        Result inner = xferGroup(origin, MSG_GET, &group);
        // The return code decides, not the variable: a group written by a handler that then failed
        // is ignored.
        return inner.rc == TWRC_SUCCESS ? group : DG_IMAGE;
    }
};

}  // namespace Twpp
