// The native stand-in for GlobalAlloc and friends: a table of malloc-backed
// blocks. Each block is allocated at exactly its size, so that a sanitizer
// sees any read or write past a container's end. Handles that the table
// does not know (or no longer knows) are refused like GlobalLock refuses
// them, and freeing one is ignored.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "memory.h"

namespace {

struct Block {
    void* data;
    TW_UINT32 size;
};

// Handles are the addresses of their table entries' keys, distinct from the
// data pointers, so that passing one where the other belongs fails.
struct Table {
    std::mutex mutex;
    std::unordered_map<TW_HANDLE, Block> blocks;
    std::uintptr_t next = 0x1000;
};

Table& table() {
    static Table* t = new Table;  // outlives every static that frees a block
    return *t;
}

TW_HANDLE TW_CALLINGSTYLE nativeAllocate(TW_UINT32 size) {
    // calloc, as GHND zero-fills; a zero-size block still gets a handle.
    void* data = std::calloc(size, 1);
    if (data == nullptr && size == 0) data = std::calloc(1, 1);
    if (data == nullptr) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    TW_HANDLE handle = reinterpret_cast<TW_HANDLE>(t.next);
    t.next += 16;
    t.blocks.emplace(handle, Block{data, size});
    return handle;
}

void TW_CALLINGSTYLE nativeFree(TW_HANDLE handle) {
    void* data = nullptr;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.blocks.find(handle);
        if (it == t.blocks.end()) return;
        data = it->second.data;
        t.blocks.erase(it);
    }
    std::free(data);
}

TW_MEMREF TW_CALLINGSTYLE nativeLock(TW_HANDLE handle) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.blocks.find(handle);
    return it == t.blocks.end() ? nullptr : it->second.data;
}

void TW_CALLINGSTYLE nativeUnlock(TW_HANDLE) {}

// Like GlobalHandle and GlobalSize: only a block of this table, locked at
// this pointer, has a size we can tell.
std::optional<TW_UINT32> nativeSize(TW_HANDLE handle, const void* locked) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.blocks.find(handle);
    if (it == t.blocks.end() || it->second.data != locked) return std::nullopt;
    return it->second.size;
}

}  // namespace

namespace engine {

MemoryFunctions defaultMemoryFunctions() { return {nativeAllocate, nativeFree, nativeLock, nativeUnlock, nativeSize}; }

}  // namespace engine
