// The memory functions through which every container and native-transfer
// handle is allocated: GlobalAlloc and friends until DAT_ENTRYPOINT supplies
// the manager's. Kept behind a table so the container code builds natively.
#pragma once

#include <optional>

#include "twain.h"

namespace engine {

// The bytes a block holds (at least what was asked for). Not one of the
// manager's functions: the manager gives no way to ask, so a table taken from
// DAT_ENTRYPOINT has none.
using MemSizeFunction = TW_UINT32 (*)(TW_HANDLE handle);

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

// Process-wide table; read and written under engineMutex.
MemoryFunctions& memoryFunctions();

}  // namespace engine

TW_HANDLE memAllocate(TW_UINT32 size);
void memFree(TW_HANDLE handle);
TW_MEMREF memLock(TW_HANDLE handle);
void memUnlock(TW_HANDLE handle);
// The block's size, or nothing when the installed functions cannot tell.
// A container read from the application is checked against it, so that a
// header claiming more than the block holds is refused, not followed.
std::optional<TW_UINT32> memSize(TW_HANDLE handle);
