// The library's exports: DS_Entry and currently_executing.
#include <windows.h>

#include <cstring>

#include "data_source.h"
#include "engine.h"
#include "library_thread.h"
#include "main_loop.h"
#include "sys.h"
#include "twain.h"

extern "C" TW_UINT16 TW_CALLINGSTYLE DS_Entry(TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                             TW_MEMREF pData) {
    using namespace lumenfeed;
    // Before the engine lock: the build may show the fatal box and wait.
    DataSourceCell* cell = data_source();
    if (!cell) return TWRC_FAILURE;

    bool pinWhenClosed = false;
    if (DG == DG_CONTROL && DAT == DAT_IDENTITY && MSG == MSG_CLOSEDS) {
        LF_DEBUG(log::kTargetLib, "Received MSG_CLOSEDS, shutting down data source");
        // Sent from inside a notification of ours: this thread holds
        // engineMutex, which the DS main thread may be waiting for.
        const bool nested = engine::engineMutex().heldByCaller();
        // On a host thread our frames of the outer call are still on this
        // stack, and a manager frees the library the moment this close
        // succeeds. Nothing of ours could tell when that thread has left our
        // code, so the library then stays loaded for the rest of the process.
        // Our own threads hold references of their own.
        pinWhenClosed = nested && !sys::on_library_thread();
        std::unique_ptr<MainLoop> loop;
        std::optional<log::LoggerHandle> logger;
        {
            auto guard = cell->lock();
            if (!guard) {
                LF_ERROR(log::kTargetLib, "Failed to lock data source mutex: " + guard.error().message);
                return TWRC_FAILURE;
            }
            loop = std::move(guard.value()->main_loop);
            logger = std::move(guard.value()->logger_handle);
            guard.value()->logger_handle.reset();
        }
        // The DATA_SOURCE lock is released; the join is left out when nested.
        shutdown_main_loop(std::move(loop), std::move(logger), !nested);
    }
    TW_UINT16 rc = sourceEntry(pOrigin, DG, DAT, MSG, pData);
    if (pinWhenClosed && rc == TWRC_SUCCESS) sys::pin_this_library();
    return rc;
}

// The library's own full path as UTF-8 into a caller's buffer (NUL-ended
// when it fits). Returns the path's length in bytes, 0 when there is none.
extern "C" unsigned currently_executing(char* buffer, unsigned capacity) {
    auto path = lumenfeed::currently_executing();
    if (!path) return 0;
    std::string text = lumenfeed::sys::path_utf8(*path);
    if (buffer && capacity > text.size()) std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<unsigned>(text.size());
}

// Loading and unloading do nothing here; no thread is joined under the loader
// lock. The library is unloaded only once none of its threads runs: each
// holds a reference of its own until its last instruction. The engine's
// statics are then destroyed: a manager library still held is freed, the
// instances still listed are destroyed and the current image is freed.
// DATA_SOURCE is never torn down. After those destructors the library's entry
// point (dll_entry_win.cpp), which runs this one through the C runtime,
// closes the log file and gives back what the static runtimes allocated and
// the memory that the library's code still holds, DATA_SOURCE's among it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
