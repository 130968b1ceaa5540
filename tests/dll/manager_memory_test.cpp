// Capability containers from a host whose manager supplied its own memory
// functions with DAT_ENTRYPOINT: one built with GlobalAlloc (whose blocks
// know their size) and one built on calloc whose lock returns the pointer
// (whose blocks do not). A header that claims more than its block holds is
// answered TWCC_BADVALUE under both, and whole containers still work.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "test_env.h"
#include "twain_host.h"

using testhost::Host;
using testhost::LoadedSource;
using testhost::MemoryTable;

namespace {

TW_HANDLE TW_CALLINGSTYLE callocAllocate(TW_UINT32 size) { return std::calloc(size == 0 ? 1 : size, 1); }
void TW_CALLINGSTYLE callocFree(TW_HANDLE handle) { std::free(handle); }
TW_MEMREF TW_CALLINGSTYLE callocLock(TW_HANDLE handle) { return handle; }
void TW_CALLINGSTYLE callocUnlock(TW_HANDLE) {}

struct Manager {
    const char* name;
    MemoryTable memory;
};

const Manager kManagers[] = {
    {"GlobalAlloc", {&testhost::CountingMemory::allocate, &testhost::CountingMemory::free,
                             &testhost::CountingMemory::lock, &testhost::CountingMemory::unlock}},
    {"Calloc", {&callocAllocate, &callocFree, &callocLock, &callocUnlock}},
};

// A block allocated and filled the way the host would, with its manager.
TW_HANDLE hostBlock(const MemoryTable& memory, const std::vector<std::uint8_t>& bytes) {
    TW_HANDLE handle = memory.allocate(static_cast<TW_UINT32>(bytes.size()));
    std::memcpy(memory.lock(handle), bytes.data(), bytes.size());
    memory.unlock(handle);
    return handle;
}

std::vector<std::uint8_t> enumeration(TW_UINT32 numItems, TW_UINT32 current, const std::vector<TW_UINT16>& items) {
    std::vector<std::uint8_t> b(14 + 2 * items.size());
    const TW_UINT16 type = TWTY_UINT16;
    std::memcpy(b.data(), &type, 2);
    std::memcpy(b.data() + 2, &numItems, 4);
    std::memcpy(b.data() + 6, &current, 4);
    std::memcpy(b.data() + 14, items.data(), 2 * items.size());
    return b;
}

class ManagerMemory : public ::testing::TestWithParam<Manager> {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.path() / "in");
        source = std::make_unique<LoadedSource>(dir.path(), testhost::isolatedConfig(dir / "in"));
        host = std::make_unique<Host>(source->entry(), 21);
        ASSERT_EQ(host->setEntryPoint(GetParam().memory), TWRC_SUCCESS);
        ASSERT_EQ(host->open(), TWRC_SUCCESS);
    }
    void TearDown() override { host->close(); }

    TW_UINT16 set(const std::vector<std::uint8_t>& bytes) {
        const MemoryTable& memory = GetParam().memory;
        TW_CAPABILITY cap{ICAP_XFERMECH, TWON_ENUMERATION, hostBlock(memory, bytes)};
        const TW_UINT16 rc = host->call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
        memory.free(cap.hContainer);
        return rc;
    }

    testenv::TempDir dir{"mgrmem"};
    std::unique_ptr<LoadedSource> source;
    std::unique_ptr<Host> host;
};

TEST_P(ManagerMemory, HeaderClaimingMoreThanItsBlockIsABadValue) {
    // 14 bytes: no item at all behind a header that claims 10^9.
    EXPECT_EQ(set(enumeration(1000000000u, 999999999u, {})), TWRC_FAILURE);
    EXPECT_EQ(host->status(), TWCC_BADVALUE);
    EXPECT_EQ(set(enumeration(1000000000u, 0, {TWSX_NATIVE})), TWRC_FAILURE);
    EXPECT_EQ(host->status(), TWCC_BADVALUE);
}

TEST_P(ManagerMemory, WholeContainersStillWork) {
    EXPECT_EQ(set(enumeration(2, 1, {TWSX_NATIVE, TWSX_MEMORY})), TWRC_SUCCESS);
    // And the answers come in the manager's own blocks.
    TW_CAPABILITY cap{ICAP_XFERMECH, TWON_DONTCARE16, nullptr};
    ASSERT_EQ(host->call(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap), TWRC_SUCCESS);
    ASSERT_EQ(cap.ConType, TWON_ONEVALUE);
    const MemoryTable& memory = GetParam().memory;
    TW_UINT32 item = 0;
    std::memcpy(&item, static_cast<std::uint8_t*>(memory.lock(cap.hContainer)) + 2, 4);
    memory.unlock(cap.hContainer);
    EXPECT_EQ(item, TWSX_MEMORY);
    memory.free(cap.hContainer);
}

INSTANTIATE_TEST_SUITE_P(BothAllocators, ManagerMemory, ::testing::ValuesIn(kManagers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
