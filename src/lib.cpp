// The library's exports: DS_Entry and currently_executing.
#include <windows.h>

#include <cstring>

#include "data_source.h"
#include "engine.h"
#include "main_loop.h"
#include "sys.h"
#include "twain.h"

extern "C" TW_UINT16 TW_CALLINGSTYLE DS_Entry(TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                             TW_MEMREF pData) {
    using namespace lumenfeed;
    // Before the engine lock: the build may show the fatal box and wait.
    DataSourceCell* cell = data_source();
    if (!cell) return TWRC_FAILURE;

    if (DG == DG_CONTROL && DAT == DAT_IDENTITY && MSG == MSG_CLOSEDS) {
        LF_DEBUG(log::kTargetLib, "Received MSG_CLOSEDS, shutting down data source");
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
        // Joins the DS main thread: neither lock may be held here.
        shutdown_main_loop(std::move(loop), std::move(logger));
    }
    return sourceEntry(pOrigin, DG, DAT, MSG, pData);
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

// Loading and unloading do nothing here: threads must not be joined under the
// loader lock, and the engine's statics clean up after themselves.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
