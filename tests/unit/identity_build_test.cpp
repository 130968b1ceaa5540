// The source identity is built once, on the first request; a build that runs
// out of memory must not leave the one-time initialisation open, or every
// later request would wait for it forever while holding engineMutex.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine.h"
#include "services.h"
#include "twain_host.h"

namespace {

// Allocation failure injected on one thread: while set, every operator new
// of this thread fails. The replacement covers the whole test binary.
thread_local bool failAllocations = false;
thread_local int failedAllocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (failAllocations) {
        ++failedAllocations;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// GCC takes the free() below for a mismatch; the pair is malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TW_UINT16 statusNow() {
    TW_STATUS status{0xFFFF, 0xFFFF};
    sourceEntry(nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    return status.ConditionCode;
}

TEST(IdentityBuild, OutOfMemoryIsAnsweredAndTheNextRequestBuildsItAgain) {
    // The runtime is up first, so that the identity's build itself is what
    // runs out of memory: its texts are longer than a string keeps inline.
    const LibIdentityInfo info = rs_get_lib_identity_info();
    ASSERT_GT(info.product_family.size(), 15u) << info.product_family;

    TW_IDENTITY id{};
    id.Id = 77;
    failAllocations = true;
    const TW_UINT16 failed = sourceEntry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
    failAllocations = false;
    ASSERT_GT(failedAllocations, 0) << "the build did not allocate; nothing was injected";
    EXPECT_EQ(failed, TWRC_FAILURE);
    EXPECT_EQ(statusNow(), TWCC_LOWMEMORY);

    // Another thread, as another host thread would: it must not wait for the
    // failed build, and it gets the whole identity.
    TW_UINT16 again = 0xFFFF;
    ASSERT_TRUE(testhost::finishesWithin(10000, [&] {
        again = sourceEntry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
    })) << "the request after a failed build hangs";
    // The out-of-memory passed the DATA_SOURCE lock without making it
    // unusable: the identity carries the runtime's texts, not its fallback.
    EXPECT_EQ(again, TWRC_SUCCESS);
    EXPECT_EQ(id.Id, 77u);
    EXPECT_STREQ(id.ProductFamily, info.product_family.c_str());
    EXPECT_STREQ(id.ProductName, info.product_name.c_str());
    EXPECT_EQ(id.ProtocolMajor, 2);
    EXPECT_EQ(id.ProtocolMinor, 3);
    EXPECT_EQ(id.SupportedGroups, DF_DS2 | DG_CONTROL | DG_IMAGE);

    // Built now: later requests neither fail nor allocate.
    failAllocations = true;
    const TW_UINT16 built = sourceEntry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
    failAllocations = false;
    EXPECT_EQ(built, TWRC_SUCCESS);
}

}  // namespace
