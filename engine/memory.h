// The memory functions through which every container and native-transfer
// handle is allocated: GlobalAlloc and friends until DAT_ENTRYPOINT supplies
// the manager's. Kept behind a table so the container code builds natively.
#pragma once

#include <optional>

#include "twain.h"

namespace engine {

// The bytes a block holds (at least what was asked for), given its handle
// and the pointer its lock gave; nothing when the handle cannot be shown to be
// a block whose size can be asked (on Windows: a GlobalAlloc handle, which
// GlobalHandle of its locked pointer gives back). Not one of the manager's
// functions: managers built with GlobalAlloc are bounded by GlobalSize,
// others (calloc, a lock that returns the pointer) cannot be asked.
using MemSizeFunction = std::optional<TW_UINT32> (*)(TW_HANDLE handle, const void* locked);

struct MemoryFunctions {
    DSM_MEMALLOCATE allocate;
    DSM_MEMFREE free;
    DSM_MEMLOCK lock;
    DSM_MEMUNLOCK unlock;
    MemSizeFunction size = nullptr;  // null: the size cannot be known
};

// The platform's defaults (GHND GlobalAlloc, GlobalFree, GlobalLock, GlobalUnlock
// and GlobalSize on Windows; a malloc-backed stand-in natively).
MemoryFunctions defaultMemoryFunctions();
// The manager's four functions from DAT_ENTRYPOINT, with the platform's size
// query, which answers only for blocks of the platform's own allocator.
MemoryFunctions managerMemoryFunctions(DSM_MEMALLOCATE allocate, DSM_MEMFREE free, DSM_MEMLOCK lock,
                                       DSM_MEMUNLOCK unlock);

// Process-wide table; read and written under engineMutex.
MemoryFunctions& memoryFunctions();

}  // namespace engine

TW_HANDLE memAllocate(TW_UINT32 size);
void memFree(TW_HANDLE handle);
TW_MEMREF memLock(TW_HANDLE handle);
void memUnlock(TW_HANDLE handle);
// The block's size, or nothing when the installed functions cannot tell;
// `locked` is what memLock gave for it. A container read from the
// application is checked against it, so that a header claiming more than the
// block holds is refused, not followed.
std::optional<TW_UINT32> memSize(TW_HANDLE handle, const void* locked);
