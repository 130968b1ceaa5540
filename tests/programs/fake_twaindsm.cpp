// A stand-in "TWAINDSM.dll" for the tests of how the source finds a manager
// by itself: it answers notifications and counts them.
#include <windows.h>

#include "twain.h"

namespace {
LONG g_notifications = 0;
}

extern "C" TW_UINT16 TW_CALLINGSTYLE DSM_Entry(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16,
                                              TW_MEMREF) {
    if (dg == DG_CONTROL && dat == DAT_NULL) {
        InterlockedIncrement(&g_notifications);
        return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
}

extern "C" LONG fake_dsm_notifications() { return g_notifications; }
