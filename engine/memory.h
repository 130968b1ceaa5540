// The memory functions through which every container and native-transfer
// handle is allocated: GlobalAlloc and friends until DAT_ENTRYPOINT supplies
// the manager's. Kept behind a table so the container code builds natively.
#pragma once

#include "twain.h"

namespace engine {

struct MemoryFunctions {
    DSM_MEMALLOCATE allocate;
    DSM_MEMFREE free;
    DSM_MEMLOCK lock;
    DSM_MEMUNLOCK unlock;
};

// The platform's defaults (GHND GlobalAlloc, GlobalFree, GlobalLock, GlobalUnlock
// on Windows; a malloc-backed stand-in natively).
MemoryFunctions defaultMemoryFunctions();

// Process-wide table; read and written under engineMutex.
MemoryFunctions& memoryFunctions();

}  // namespace engine

TW_HANDLE memAllocate(TW_UINT32 size);
void memFree(TW_HANDLE handle);
TW_MEMREF memLock(TW_HANDLE handle);
void memUnlock(TW_HANDLE handle);
