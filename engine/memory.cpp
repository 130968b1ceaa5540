/*
 * Routes the global memory calls through one process-wide table that is looked up afresh on each
 * call, so replacing the table redirects every later call at once.
 */
#include "memory.h"

namespace engine {

MemoryFunctions managerMemoryFunctions(DSM_MEMALLOCATE allocate, DSM_MEMFREE free, DSM_MEMLOCK lock,
                                       DSM_MEMUNLOCK unlock) {
    return MemoryFunctions{allocate, free, lock, unlock, defaultMemoryFunctions().size};
}

MemoryFunctions& memoryFunctions() {
    // Starts with the platform's defaults, so allocation works before any manager has supplied its
    // functions.
    static MemoryFunctions functions = defaultMemoryFunctions();
    return functions;
}

}  // namespace engine

TW_HANDLE memAllocate(TW_UINT32 size) { return engine::memoryFunctions().allocate(size); }
void memFree(TW_HANDLE handle) { engine::memoryFunctions().free(handle); }
TW_MEMREF memLock(TW_HANDLE handle) { return engine::memoryFunctions().lock(handle); }
void memUnlock(TW_HANDLE handle) { engine::memoryFunctions().unlock(handle); }
std::optional<TW_UINT32> memSize(TW_HANDLE handle, const void* locked) {
    const engine::MemSizeFunction size = engine::memoryFunctions().size;
    if (size == nullptr) return std::nullopt;
    return size(handle, locked);
}
