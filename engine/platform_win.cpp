/*
 * Win32 side of the platform services: a manager library is held as a bare module handle, and the
 * one-time run rests on INIT_ONCE, whose state lasts as long as this module stays loaded.
 */
#include "platform.h"

#include <windows.h>

#include <cstdlib>

namespace engine::platform {

ManagerLibrary ManagerLibrary::load() {
    HMODULE library = LoadLibraryA("TWAIN_32.dll");
    if (!library) library = LoadLibraryA("TWAINDSM.dll");
    ManagerLibrary owner;
    owner.module_ = library;
    return owner;
}

DSMENTRYPROC ManagerLibrary::entry() const {
    if (!module_) return nullptr;
    // The returned pointer leads into the library's code, so it must not be called once the owner
    // is reset or destroyed.
    return reinterpret_cast<DSMENTRYPROC>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_), "DSM_Entry")));
}

void ManagerLibrary::reset() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
    // Cleared so that a later reset or the destructor does not release the same load twice.
    module_ = nullptr;
}

void runIdentityInitOnce(void (*fn)()) {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    BOOL pending = FALSE;
    if (!InitOnceBeginInitialize(&once, 0, &pending, nullptr)) std::abort();
    // Threads that arrive while fn runs block in the begin call above; pending comes back FALSE
    // once a run has succeeded.
    if (!pending) return;
    // A build that throws completes the initialisation as failed, so the
    // next caller builds again instead of waiting for this one forever.
    try {
        fn();
    } catch (...) {
        if (!InitOnceComplete(&once, INIT_ONCE_INIT_FAILED, nullptr)) std::abort();
        throw;
    }
    if (!InitOnceComplete(&once, 0, nullptr)) std::abort();
}

unsigned long currentThreadId() { return GetCurrentThreadId(); }

void wakeThread(unsigned long threadId) { PostThreadMessageW(threadId, WM_NULL, 0, 0); }

}  // namespace engine::platform
