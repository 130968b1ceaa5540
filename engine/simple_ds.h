// The data source: one SimpleDs per application that opened it. It offers
// eighteen capabilities, describes and transfers the one current image, and
// announces transfers to the application through the Data Source Manager.
//
// Everything here runs with engineMutex held: triplets hold it through the
// engine entry, and notifyApp / scanFunction take it themselves when the DS
// main thread calls them.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "twain.h"
#include "twpp/twpp.h"

// Owned through a shared pointer: the callbacks that an enabling with user
// interface hands to the DS main thread share the instance, so it outlives
// every call that thread can still make into it, also one made after the
// close that removed it from the engine's list.
class SimpleDs final : public Twpp::SourceFromThis<SimpleDs, 0>, public std::enable_shared_from_this<SimpleDs> {
public:
    using CapHandler = std::function<Twpp::Result(Twpp::Msg, Twpp::Capability&)>;

    SimpleDs() = default;
    ~SimpleDs() override = default;

    // Sends one notification (MSG_XFERREADY, MSG_CLOSEDSREQ, MSG_CLOSEDSOK)
    // to the application through dsmEntry and makes the state move that its
    // delivery implies. Returns the manager's code, or TWRC_FAILURE when the
    // state does not admit the message or no manager is bound. Sent from a
    // thread other than the one that sent MSG_ENABLEDS, it then posts that
    // thread WM_NULL.
    TW_UINT16 notifyApp(TW_UINT16 msg);

    // The two actions the DS main thread triggers through RSTwainCallbacks.
    // Take the new image and announce it (only state 5 announces).
    void scanFunction();
    // Ask the application to close the source.
    void cancelFunction();

protected:
    // Capabilities.
    Twpp::Result identityOpenDs(TW_IDENTITY& origin) override;
    Twpp::Result capabilityGet(TW_IDENTITY& origin, Twpp::Capability& data) override;
    Twpp::Result capabilityGetCurrent(TW_IDENTITY& origin, Twpp::Capability& data) override;
    Twpp::Result capabilityGetDefault(TW_IDENTITY& origin, Twpp::Capability& data) override;
    Twpp::Result capabilitySet(TW_IDENTITY& origin, Twpp::Capability& data) override;
    Twpp::Result capabilityReset(TW_IDENTITY& origin, Twpp::Capability& data) override;
    Twpp::Result capabilityQuerySupport(TW_IDENTITY& origin, Twpp::Capability& data) override;
    Twpp::Result capabilityResetAll(TW_IDENTITY& origin) override;

    // Image information, layout and transfers.
    Twpp::Result imageInfoGet(TW_IDENTITY& origin, TW_IMAGEINFO& data) override;
    Twpp::Result imageLayoutGet(TW_IDENTITY& origin, TW_IMAGELAYOUT& data) override;
    Twpp::Result imageLayoutGetDefault(TW_IDENTITY& origin, TW_IMAGELAYOUT& data) override;
    Twpp::Result imageLayoutReset(TW_IDENTITY& origin, TW_IMAGELAYOUT& data) override;
    Twpp::Result imageLayoutSet(TW_IDENTITY& origin, TW_IMAGELAYOUT& data) override;
    Twpp::Result setupMemXferGet(TW_IDENTITY& origin, TW_SETUPMEMXFER& data) override;
    Twpp::Result imageMemXferGet(TW_IDENTITY& origin, TW_IMAGEMEMXFER& data) override;
    Twpp::Result imageNativeXferGet(TW_IDENTITY& origin, TW_HANDLE& data) override;

    // The small handlers around a transfer.
    Twpp::Result pendingXfersGet(TW_IDENTITY& origin, TW_PENDINGXFERS& data) override;
    Twpp::Result pendingXfersEnd(TW_IDENTITY& origin, TW_PENDINGXFERS& data) override;
    Twpp::Result pendingXfersReset(TW_IDENTITY& origin, TW_PENDINGXFERS& data) override;
    Twpp::Result xferGroupGet(TW_IDENTITY& origin, TW_UINT32& data) override;
    Twpp::Result eventProcess(TW_IDENTITY& origin, TW_EVENT& data) override;
    Twpp::Result identityCloseDs(TW_IDENTITY& origin) override;
    Twpp::Result userInterfaceDisable(TW_IDENTITY& origin, TW_USERINTERFACE& data) override;
    Twpp::Result userInterfaceEnableUiOnly(TW_IDENTITY& origin, TW_USERINTERFACE& data) override;

    // Enabling.
    Twpp::Result userInterfaceEnable(TW_IDENTITY& origin, TW_USERINTERFACE& data) override;

private:
    Twpp::Result capabilityCall(TW_IDENTITY& origin, Twpp::Msg msg, Twpp::Capability& data);
    Twpp::Result supportedCapsCapability(Twpp::Msg msg, Twpp::Capability& data);
    Twpp::Result xferCountCapability(Twpp::Msg msg, Twpp::Capability& data);
    Twpp::Result xferMechCapability(Twpp::Msg msg, Twpp::Capability& data);

    // Filled once by identityOpenDs; the same eighteen keys in both.
    std::unordered_map<TW_UINT16, CapHandler> capHandlers;
    std::unordered_map<TW_UINT16, TW_INT32> capSupport;
    TW_UINT32 rowsDone = 0;     // rows sent in the current memory transfer
    TW_UINT16 xferPending = 0;  // 1 from MSG_ENABLEDS until the image is delivered
    TW_INT16 xferCount = -1;    // CAP_XFERCOUNT; read by nothing else
    TW_UINT16 xferMech = TWSX_NATIVE;  // ICAP_XFERMECH; read by nothing else
    // The thread that sent the last MSG_ENABLEDS; 0 before the first.
    unsigned long enablerThread = 0;
};
