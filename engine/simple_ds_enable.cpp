// Enabling, the notifications the source sends on its own initiative, and
// the scan and cancel actions the DS main thread triggers.
//
// A host may call DS_Entry again from inside a notification, on the same
// thread: engineMutex is re-entrant, and the state may have moved (the source
// disabled or closed) by the time the manager returns. Nothing here assumes
// the state it saw before the manager call.
#include <memory>
#include <mutex>
#include <utility>

#include "engine.h"
#include "platform.h"
#include "services.h"
#include "simple_ds.h"

using Twpp::Result;

namespace {

// Which states a notification may be sent in.
bool admitsNotification(TW_UINT16 msg, TW_UINT16 state) {
    switch (msg) {
    case MSG_XFERREADY:
        return state == 5;
    case MSG_CLOSEDSREQ:
    case MSG_CLOSEDSOK:
        return state >= 5 && state <= 7;
    default:
        return true;
    }
}

}  // namespace

Result SimpleDs::userInterfaceEnable(TW_IDENTITY&, TW_USERINTERFACE& data) {
    rs_host_log("SimpleDs::userInterfaceEnable start");
    enablerThread = engine::platform::currentThreadId();

    // The whole enabling holds engineMutex, as every transfer and the DS main
    // thread's scan do: nothing reads the pending transfer before we return.
    if (data.ShowUI == 0) {
        // Announce the current image at once, from inside this triplet.
        xferPending = 1;
        rowsDone = 0;
        state = 5;
        const TW_UINT16 rc = notifyApp(MSG_XFERREADY);
        if (rc != TWRC_SUCCESS) return Twpp::bummer();
        // The application may have disabled the source from inside the
        // notification. Answering success then would make the dispatch move
        // it from 4 to 5 again behind the application's back.
        if (state == 4) return Twpp::bummer();
        return Twpp::success();
    }

    // The runtime gets one reference and keeps it for the DS main thread or
    // drops it; ours goes when we return. The scan window gets no parent.
    // Each callback shares this instance: a close that does not wait for the
    // DS main thread must not free it under a scan still on its way.
    std::shared_ptr<SimpleDs> self = shared_from_this();
    auto callbacks = std::make_shared<RSTwainCallbacks>([self] { self->scanFunction(); },
                                                        [self] { self->cancelFunction(); });
    const OpenWindowOutcome outcome = rs_open_window(callbacks);
    rs_host_log("SimpleDs::userInterfaceEnable exit");
    callbacks.reset();
    // The main loop of this load has already run its scan or cancel, or
    // ended: no window and no notification would ever come, and the host
    // would wait forever. It must close the source and open it again.
    if (outcome == OpenWindowOutcome::LoopSpent) {
        rs_host_log("seqError at SimpleDs::userInterfaceEnable");
        return Twpp::seqError();
    }
    xferPending = 1;
    rowsDone = 0;
    return Twpp::success();
}

TW_UINT16 SimpleDs::notifyApp(TW_UINT16 msg) {
    std::lock_guard lock(engine::engineMutex());
    rs_host_log("notifyApp");
    if (!admitsNotification(msg, state)) return TWRC_FAILURE;
    // No manager bound: nobody to tell.
    if (!engine::dsmEntry) return TWRC_FAILURE;

    // The application may call back in from inside the call, and its state
    // may have moved when the call returns. An instance it closes there is
    // not destroyed under us: the engine entry drops its reference only at
    // the end of the next triplet that holds engineMutex once, which is the
    // outermost triplet when we notify from inside one (enabling without
    // user interface), and otherwise whichever triplet any thread sends
    // next, or the unload; a scan or cancel of the DS main thread holds the
    // instance through its callbacks until it returns.
    const TW_UINT16 rc = engine::dsmEntry(&sourceId, &appId, DG_CONTROL, DAT_NULL, msg, nullptr);
    // The manager runs the application's callback on this thread. A host
    // whose callback only sets a flag and whose own thread waits in
    // GetMessage would never look at that flag: an empty thread message
    // wakes it, and any other message loop ignores it. Only the DS main
    // thread notifies from a thread other than the enabling one.
    if (enablerThread != 0 && enablerThread != engine::platform::currentThreadId())
        engine::platform::wakeThread(enablerThread);
    if (rc != TWRC_SUCCESS) return rc;

    // Move only from a state that still admits the message: a host that
    // disabled or closed the source from inside the notification keeps the
    // state it asked for.
    if (msg == MSG_XFERREADY && state == 5) {
        state = 6;
    } else if ((msg == MSG_CLOSEDSREQ || msg == MSG_CLOSEDSOK) && state >= 5 && state <= 7) {
        state = 5;
    }
    return rc;
}

void SimpleDs::scanFunction() {
    rs_host_log("scanFunction 2 start");
    // Reading takes the DATA_SOURCE lock; the two locks are never nested here.
    ImageBytes image = rs_read_image();
    {
        std::lock_guard lock(engine::engineMutex());
        engine::currentImage() = std::move(image);
    }
    // Outside state 5 nothing is sent; the new image still serves later
    // transfers.
    notifyApp(MSG_XFERREADY);
}

void SimpleDs::cancelFunction() { notifyApp(MSG_CLOSEDSREQ); }
