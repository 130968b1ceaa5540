// The library's exports: DS_Entry and currently_executing.
#include <windows.h>

#include <cstring>

#include "data_source.h"
#include "engine.h"
#include "sys.h"
#include "twain.h"

extern "C" TW_UINT16 TW_CALLINGSTYLE DS_Entry(TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                             TW_MEMREF pData) {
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

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
