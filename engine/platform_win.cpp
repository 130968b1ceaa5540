/*
 * Loads and frees the manager library, finds its DSM_Entry, and runs the identity build once
 * through the Windows one-time initialisation API.
 */
#include "platform.h"

#include <windows.h>

#include <cstdlib>

namespace engine::platform {

void* loadManagerLibrary() {
    HMODULE library = LoadLibraryA("TWAIN_32.dll");
    if (!library) library = LoadLibraryA("TWAINDSM.dll");
    return library;
}

DSMENTRYPROC managerEntry(void* library) {
    return reinterpret_cast<DSMENTRYPROC>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), "DSM_Entry")));
}

void freeManagerLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

void runIdentityInitOnce(void (*fn)()) {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    BOOL pending = FALSE;
    if (!InitOnceBeginInitialize(&once, 0, &pending, nullptr)) std::abort();
    // Not pending means an earlier call completed the build; concurrent callers wait in
    // InitOnceBeginInitialize until then.
    if (!pending) return;
    fn();
    if (!InitOnceComplete(&once, 0, nullptr)) std::abort();
}

}  // namespace engine::platform
