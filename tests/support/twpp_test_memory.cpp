/*
 * Implements a memory table that notes every allocation, lock and free the engine makes through
 * it. Constructing a CountingMemory swaps its static functions into engine::memoryFunctions(), and
 * they find the object through the file-wide pointer. Freed blocks are only marked, not removed,
 * so later use of a stale handle is recognised and counted as misuse. The query methods read these
 * records, which last until the object is destroyed.
 */
#include "twpp_test_memory.h"

#include <stdexcept>

namespace twpptest {

namespace {
CountingMemory* installed = nullptr;
}

CountingMemory::CountingMemory() : previous_(engine::memoryFunctions()) {
    // A throwing constructor runs no destructor, so a refused second object leaves the first one's
    // table in force.
    if (installed != nullptr) throw std::logic_error("CountingMemory already installed");
    installed = this;
    engine::memoryFunctions() = engine::MemoryFunctions{&allocate, &free, &lock, &unlock, &size};
}

CountingMemory::~CountingMemory() {
    engine::memoryFunctions() = previous_;
    installed = nullptr;
}

// Finds freed blocks too; callers that need a live one check the flag themselves.
CountingMemory::Block* CountingMemory::find(TW_HANDLE handle) const {
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? nullptr : it->second.get();
}

TW_HANDLE CountingMemory::appBlock(const std::vector<std::uint8_t>& bytes) {
    auto block = std::make_unique<Block>();
    block->data = bytes;
    block->size = bytes.size();
    // Keeps data() non-null for an empty block, while size stays 0.
    if (block->data.empty()) block->data.resize(1);
    block->app = true;
    // The handle is the Block's own address. As blocks stay until the end, no handle value is
    // reused.
    TW_HANDLE handle = block.get();
    blocks_[handle] = std::move(block);
    return handle;
}

TW_HANDLE TW_CALLINGSTYLE CountingMemory::allocate(TW_UINT32 size) {
    CountingMemory& self = *installed;
    if (self.allocationsLeft_ == 0) return nullptr;
    // A negative count means no limit. After failAllocationsAfter(2) it goes 2, 1, 0, and the
    // third call returns null.
    if (self.allocationsLeft_ > 0) --self.allocationsLeft_;
    auto block = std::make_unique<Block>();
    block->data.assign(size == 0 ? 1 : size, self.fill_);
    block->size = size;
    TW_HANDLE handle = block.get();
    self.blocks_[handle] = std::move(block);
    ++self.allocations_;
    return handle;
}

void TW_CALLINGSTYLE CountingMemory::free(TW_HANDLE handle) {
    CountingMemory& self = *installed;
    self.freeOrder_.push_back(handle);
    Block* block = self.find(handle);
    if (block == nullptr || !block->live) {
        ++self.misuse_;
        return;
    }
    block->live = false;
}

TW_MEMREF TW_CALLINGSTYLE CountingMemory::lock(TW_HANDLE handle) {
    CountingMemory& self = *installed;
    // Injected failures come first and are not counted as misuse.
    if (self.allLocksFail_ || handle == self.lockFails_) return nullptr;
    Block* block = self.find(handle);
    if (block == nullptr || !block->live) {
        ++self.misuse_;
        return nullptr;
    }
    ++block->locks;
    return block->data.data();
}

void TW_CALLINGSTYLE CountingMemory::unlock(TW_HANDLE handle) {
    CountingMemory& self = *installed;
    Block* block = self.find(handle);
    // Only the lock count matters here, so a block freed while locked can still be unlocked.
    if (block == nullptr || block->locks == 0) {
        ++self.misuse_;
        return;
    }
    --block->locks;
}

std::optional<TW_UINT32> CountingMemory::size(TW_HANDLE handle, const void* locked) {
    Block* block = installed->find(handle);
    // No answer unless the pointer is the one lock gave for this handle; a freed block answers 0.
    if (block == nullptr || block->data.data() != locked) return std::nullopt;
    return block->live ? static_cast<TW_UINT32>(block->size) : 0u;
}

bool CountingMemory::isLive(TW_HANDLE handle) const {
    Block* b = find(handle);
    return b != nullptr && b->live;
}

bool CountingMemory::wasFreed(TW_HANDLE handle) const {
    Block* b = find(handle);
    return b != nullptr && !b->live;
}

// The stored length, so a block asked for with size 0 gives 1.
std::size_t CountingMemory::sizeOf(TW_HANDLE handle) const {
    Block* b = find(handle);
    return b == nullptr ? 0 : b->data.size();
}

int CountingMemory::lockDepth(TW_HANDLE handle) const {
    Block* b = find(handle);
    return b == nullptr ? 0 : b->locks;
}

std::vector<std::uint8_t> CountingMemory::bytes(TW_HANDLE handle) const {
    Block* b = find(handle);
    return b == nullptr ? std::vector<std::uint8_t>{} : b->data;
}

std::uint8_t* CountingMemory::raw(TW_HANDLE handle) {
    Block* b = find(handle);
    return b == nullptr ? nullptr : b->data.data();
}

std::size_t CountingMemory::liveEngineBlocks() const {
    std::size_t n = 0;
    for (const auto& [h, b] : blocks_)
        if (b->live && !b->app) ++n;
    return n;
}

int CountingMemory::openLocks() const {
    int n = 0;
    for (const auto& [h, b] : blocks_) n += b->locks;
    return n;
}

// Frees this one handle through the table's function, so it shows in freeOrder() and, if already
// freed, in misuse().
void CountingMemory::release(TW_HANDLE handle) { free(handle); }

}  // namespace twpptest
