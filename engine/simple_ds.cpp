// The small handlers around a transfer. The
// capability, image and enabling handlers live in simple_ds_caps.cpp,
// simple_ds_image.cpp and simple_ds_enable.cpp.
#include "simple_ds.h"

using Twpp::Result;

Result SimpleDs::pendingXfersGet(TW_IDENTITY&, TW_PENDINGXFERS& data) {
    data.Count = xferPending;
    return Twpp::success();
}

// One image per enabling: ending or resetting leaves nothing to come. The
// pending mark itself is left for the next MSG_ENABLEDS to renew.
Result SimpleDs::pendingXfersEnd(TW_IDENTITY&, TW_PENDINGXFERS& data) {
    data.Count = 0;
    return Twpp::success();
}

Result SimpleDs::pendingXfersReset(TW_IDENTITY& origin, TW_PENDINGXFERS& data) { return pendingXfersEnd(origin, data); }

Result SimpleDs::xferGroupGet(TW_IDENTITY&, TW_UINT32& data) {
    data = DG_IMAGE;
    return Twpp::success();
}

// The source has no window of its own to claim events for.
Result SimpleDs::eventProcess(TW_IDENTITY&, TW_EVENT& data) {
    data.TWMessage = MSG_NULL;
    return Twpp::notDsEvent();
}

// The runtime's shutdown and the instance's removal happen in the entry.
Result SimpleDs::identityCloseDs(TW_IDENTITY&) { return Twpp::success(); }

// A scan window opened by MSG_ENABLEDS keeps running until MSG_CLOSEDS.
Result SimpleDs::userInterfaceDisable(TW_IDENTITY&, TW_USERINTERFACE&) { return Twpp::success(); }

// There is no settings-only user interface.
Result SimpleDs::userInterfaceEnableUiOnly(TW_IDENTITY&, TW_USERINTERFACE&) { return Twpp::operationError(); }
