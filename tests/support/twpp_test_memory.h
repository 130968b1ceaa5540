// A memory-function table for engine tests: every handle is tracked, so a
// test can see leaks, frees of blocks it did not expect to go, double frees,
// unbalanced locks and allocation failures it injected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "memory.h"
#include "twain.h"

namespace twpptest {

class CountingMemory {
public:
    // Installs itself into engine::memoryFunctions(); the destructor puts the
    // previous table back. One at a time.
    CountingMemory();
    ~CountingMemory();
    CountingMemory(const CountingMemory&) = delete;
    CountingMemory& operator=(const CountingMemory&) = delete;

    // New blocks are filled with this byte (not zero) so that code which
    // relies on zero-filled memory shows up.
    void setFill(std::uint8_t fill) { fill_ = fill; }
    // The next `n` allocations succeed, then every one fails (null handle).
    void failAllocationsAfter(int n) { allocationsLeft_ = n; }
    // memLock answers null for this handle.
    void failLocksOf(TW_HANDLE handle) { lockFails_ = handle; }
    // Every memLock answers null while set.
    void failAllLocks(bool fail) { allLocksFail_ = fail; }

    // A block the "application" owns, filled with `bytes`; not counted as an
    // engine allocation.
    TW_HANDLE appBlock(const std::vector<std::uint8_t>& bytes);

    bool isLive(TW_HANDLE handle) const;
    bool wasFreed(TW_HANDLE handle) const;
    std::size_t sizeOf(TW_HANDLE handle) const;
    int lockDepth(TW_HANDLE handle) const;
    std::vector<std::uint8_t> bytes(TW_HANDLE handle) const;
    std::uint8_t* raw(TW_HANDLE handle);

    int allocations() const { return allocations_; }
    // Live blocks that the engine allocated (app blocks not counted).
    std::size_t liveEngineBlocks() const;
    // Locks not yet unlocked, over all blocks.
    int openLocks() const;
    // Handles in the order memFree was called on them.
    const std::vector<TW_HANDLE>& freeOrder() const { return freeOrder_; }
    // Frees of unknown or already freed handles, unlocks without a lock.
    int misuse() const { return misuse_; }

    // Frees every live block through the table, as a host would.
    void release(TW_HANDLE handle);

private:
    struct Block {
        std::vector<std::uint8_t> data;
        std::size_t size = 0;  // as asked for; data holds at least one byte
        bool live = true;
        bool app = false;
        int locks = 0;
    };
    static TW_HANDLE TW_CALLINGSTYLE allocate(TW_UINT32 size);
    static void TW_CALLINGSTYLE free(TW_HANDLE handle);
    static TW_MEMREF TW_CALLINGSTYLE lock(TW_HANDLE handle);
    static void TW_CALLINGSTYLE unlock(TW_HANDLE handle);
    static std::optional<TW_UINT32> size(TW_HANDLE handle, const void* locked);
    Block* find(TW_HANDLE handle) const;

    engine::MemoryFunctions previous_;
    std::map<TW_HANDLE, std::unique_ptr<Block>> blocks_;
    std::vector<TW_HANDLE> freeOrder_;
    std::uint8_t fill_ = 0xCD;
    int allocationsLeft_ = -1;
    TW_HANDLE lockFails_ = nullptr;
    bool allLocksFail_ = false;
    int allocations_ = 0;
    int misuse_ = 0;
};

// Little-endian fields for container blocks that a test lays out by hand.
inline void put16(std::vector<std::uint8_t>& b, TW_UINT16 v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& b, TW_UINT32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace twpptest
