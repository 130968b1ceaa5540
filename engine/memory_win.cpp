#include "memory.h"

#include <windows.h>

namespace {

TW_HANDLE TW_CALLINGSTYLE globalAllocate(TW_UINT32 size) { return GlobalAlloc(GHND, size); }
void TW_CALLINGSTYLE globalFree(TW_HANDLE handle) { GlobalFree(handle); }
TW_MEMREF TW_CALLINGSTYLE globalLock(TW_HANDLE handle) { return GlobalLock(handle); }
void TW_CALLINGSTYLE globalUnlock(TW_HANDLE handle) { GlobalUnlock(handle); }
// 0 for a handle that is no global block: such a block holds nothing we may read.
TW_UINT32 globalSize(TW_HANDLE handle) { return static_cast<TW_UINT32>(GlobalSize(handle)); }

}  // namespace

namespace engine {

MemoryFunctions defaultMemoryFunctions() { return {globalAllocate, globalFree, globalLock, globalUnlock, globalSize}; }

}  // namespace engine
