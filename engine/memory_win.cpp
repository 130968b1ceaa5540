#include "memory.h"

#include <windows.h>

namespace {

TW_HANDLE TW_CALLINGSTYLE globalAllocate(TW_UINT32 size) { return GlobalAlloc(GHND, size); }
void TW_CALLINGSTYLE globalFree(TW_HANDLE handle) { GlobalFree(handle); }
TW_MEMREF TW_CALLINGSTYLE globalLock(TW_HANDLE handle) { return GlobalLock(handle); }
void TW_CALLINGSTYLE globalUnlock(TW_HANDLE handle) { GlobalUnlock(handle); }
// Only a GlobalAlloc block leads from its locked pointer back to its handle
// (a fixed block's handle is the pointer itself); for any other handle
// GlobalSize would answer for some other block, or fail. 0 for a block that
// GlobalSize does not know: it holds nothing we may read.
std::optional<TW_UINT32> globalSize(TW_HANDLE handle, const void* locked) {
    if (locked == nullptr || GlobalHandle(locked) != handle) return std::nullopt;
    const SIZE_T size = GlobalSize(handle);
    return static_cast<TW_UINT32>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
}

}  // namespace

namespace engine {

MemoryFunctions defaultMemoryFunctions() { return {globalAllocate, globalFree, globalLock, globalUnlock, globalSize}; }

}  // namespace engine
