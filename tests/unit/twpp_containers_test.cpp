// Capability containers: layouts as the host reads them, the order in which
// malformed containers are refused, and who frees which handle.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <limits>
#include <functional>
#include <string>
#include <type_traits>

#include "twpp/twpp.h"
#include "twpp_test_memory.h"

using twpptest::CountingMemory;
using twpptest::put16;
using twpptest::put32;
using Twpp::Capability;
using Bytes = std::vector<std::uint8_t>;

namespace {


// Expected image of a one value: a 16-bit item type, then a full 32-bit item, six bytes with no
// padding. The caller spells out how a narrower item fills the slot, so INT16 -1 is passed as
// 0xFFFFFFFF and UINT16 0xFFFF as 0x0000FFFF.
Bytes oneValueBytes(TW_UINT16 itemType, TW_UINT32 item) {
    Bytes b;
    put16(b, itemType);
    put32(b, item);
    return b;
}

// Items are 16-bit here; that is all the application-side cases need.
Bytes enumerationBytes(TW_UINT16 itemType, TW_UINT32 numItems, TW_UINT32 current, TW_UINT32 def,
                       std::vector<TW_UINT16> items) {
    Bytes b;
    put16(b, itemType);
    // The count comes from the caller and not from items.size(), because a wider item takes
    // several entries: one FIX32 item is numItems 1 with the two halves {85, 0}.
    put32(b, numItems);
    put32(b, current);
    put32(b, def);
    for (TW_UINT16 i : items) put16(b, i);
    return b;
}

// Unlike an enumeration, an array has no current or default index, so its header is 6 bytes and
// not 14. The count is taken from the items and cannot disagree with them.
Bytes arrayBytes(TW_UINT16 itemType, std::vector<TW_UINT16> items) {
    Bytes b;
    put16(b, itemType);
    put32(b, static_cast<TW_UINT32>(items.size()));
    for (TW_UINT16 i : items) put16(b, i);
    return b;
}

// The arguments follow the stored order, with the default before the current value. The block is 2
// + 5 * 4 = 22 bytes, and each field is 32 bits wide even when the item type is a 16-bit one.
Bytes rangeBytes(TW_UINT16 itemType, TW_UINT32 min, TW_UINT32 max, TW_UINT32 step, TW_UINT32 def, TW_UINT32 cur) {
    Bytes b;
    put16(b, itemType);
    for (TW_UINT32 v : {min, max, step, def, cur}) put32(b, v);
    return b;
}

// Every test gets a fresh tracked heap and starts and ends outside any call.
class Containers : public ::testing::Test {
protected:
    // appContainer is global and outlives the fixture, so a handle left in it by one test could be
    // taken for the application's container in the next.
    void SetUp() override { Twpp::appContainer = nullptr; }
    void TearDown() override {
        Twpp::appContainer = nullptr;
        // TearDown runs after the locals of the test body are destroyed, so locks and frees made
        // by the destructors of views and capabilities are counted here too.
        EXPECT_EQ(memory.openLocks(), 0) << "a container was left locked";
        EXPECT_EQ(memory.misuse(), 0) << "double free or stray unlock";
    }
    // Googletest builds a new fixture object for each test, so the counters and the free order
    // start afresh. Tests rely on this when they compare exact counts.
    CountingMemory memory;
};

}  // namespace

TEST(TwppLayout, CapabilityIsTheTwainRecord) {
    static_assert(sizeof(Capability) == sizeof(TW_CAPABILITY));
    TW_CAPABILITY raw{ICAP_PIXELTYPE, TWON_ONEVALUE, reinterpret_cast<TW_HANDLE>(0x1234)};
    // Bound as a reference on purpose: a Capability held by value would run its destructor on
    // 0x1234, which is no real block.
    Capability& cap = Capability::inPlace(raw);
    // The same address means that inPlace makes a view and not a copy. Assigning through the
    // reference therefore changes the caller's record, which is how the ownership tests answer a
    // request.
    EXPECT_EQ(static_cast<void*>(&cap), static_cast<void*>(&raw));
    EXPECT_EQ(cap.id(), ICAP_PIXELTYPE);
    EXPECT_EQ(cap.type(), TWON_ONEVALUE);
    EXPECT_EQ(cap.container(), reinterpret_cast<TW_HANDLE>(0x1234));
}

// ---- Building -----------------------------------------------------------

TEST_F(Containers, BuildersWriteEveryByteOverNonZeroMemory) {
    // New blocks start out as 0xCD, so a byte the builder skips shows up in the comparison.
    // Writing just the low half of a 16-bit one value, for instance, would leave 0xCDCD in the
    // upper half.
    memory.setFill(0xCD);
    struct Case {
        const char* name;
        // A function and not a finished Capability, so that each container is built inside the
        // loop and released at the end of its own round.
        std::function<Capability()> build;
        TW_UINT16 conType;
        // Worked case: Fix32{-2, 32768} has Whole 0xFFFE in the low half and Frac 0x8000 in the
        // high half, giving the item 0x8000FFFE. Note the two rules for BOOL: a one value turns
        // raw 7 into 1, while an enumeration keeps raw 5 as 5.
        Bytes expected;
    } cases[] = {
        {"one value INT16 -1 sign-extends", [] { return Capability::createOneValue(CAP_XFERCOUNT, TW_INT16{-1}); },
         TWON_ONEVALUE, oneValueBytes(TWTY_INT16, 0xFFFFFFFF)},
        {"one value UINT16 zero-extends",
         [] { return Capability::createOneValue(ICAP_BITDEPTH, TW_UINT16{0xFFFF}); }, TWON_ONEVALUE,
         oneValueBytes(TWTY_UINT16, 0x0000FFFF)},
        {"one value INT32", [] { return Capability::createOneValue(CAP_XFERCOUNT, TW_INT32{31}); }, TWON_ONEVALUE,
         oneValueBytes(TWTY_INT32, 31)},
        {"one value BOOL true is 1",
         [] { return Capability::createOneValue(CAP_DEVICEONLINE, Twpp::Bool::fromRaw(7)); }, TWON_ONEVALUE,
         oneValueBytes(TWTY_BOOL, 1)},
        {"one value FIX32 Whole low, Frac high",
         [] { return Capability::createOneValue(ICAP_XRESOLUTION, Twpp::Fix32{-2, 32768}); }, TWON_ONEVALUE,
         oneValueBytes(TWTY_FIX32, 0x8000FFFE)},
        {"one value enumerated type is UINT16",
         [] { return Capability::createOneValue(ICAP_PIXELTYPE, Twpp::PixelType::Rgb); }, TWON_ONEVALUE,
         oneValueBytes(TWTY_UINT16, 2)},
        {"enumeration UINT16",
         [] { return Capability::createEnumeration<TW_UINT16>(ICAP_XFERMECH, {0, 2}, 1, 0); }, TWON_ENUMERATION,
         enumerationBytes(TWTY_UINT16, 2, 1, 0, {0, 2})},
        {"enumeration BOOL keeps the value as stored",
         [] { return Capability::createEnumeration<Twpp::Bool>(CAP_UICONTROLLABLE, {Twpp::Bool::fromRaw(5)}, 0, 0); },
         TWON_ENUMERATION, enumerationBytes(TWTY_BOOL, 1, 0, 0, {5})},
        {"enumeration FIX32 items are four bytes",
         [] { return Capability::createEnumeration<Twpp::Fix32>(ICAP_XRESOLUTION, {Twpp::Fix32{85, 0}}, 0, 0); },
         TWON_ENUMERATION, enumerationBytes(TWTY_FIX32, 1, 0, 0, {85, 0})},
        {"array UINT16", [] { return Capability::createArray<TW_UINT16>(CAP_SUPPORTEDCAPS, {0x1005, 0x0001}); },
         TWON_ARRAY, arrayBytes(TWTY_UINT16, {0x1005, 0x0001})},
    };
    for (auto& c : cases) {
        Capability cap = c.build();
        EXPECT_EQ(cap.type(), c.conType) << c.name;
        // Comparing whole vectors checks the length along with the content, so stray bytes at the
        // end fail as well.
        EXPECT_EQ(memory.bytes(cap.container()), c.expected) << c.name;
    }
}

TEST_F(Containers, SizesAreThoseTheHostExpects) {
    Capability boolEnum = Capability::createEnumeration<Twpp::Bool>(CAP_UICONTROLLABLE, {true}, 0, 0);
    // 2 bytes of item type, 4 each for the count, the current index and the default index, then
    // one 2-byte BOOL: 14 + 2 = 16.
    EXPECT_EQ(memory.sizeOf(boolEnum.container()), 16u);

    std::vector<TW_UINT16> ids(18);
    for (TW_UINT16 i = 0; i < 18; ++i) ids[i] = i;
    Capability idArray = Capability::createArray(CAP_SUPPORTEDCAPS, ids);
    // 2 bytes of item type, 4 of count and 18 items of 2 bytes: 6 + 36 = 42. Padding after the
    // item type would make it larger.
    EXPECT_EQ(memory.sizeOf(idArray.container()), 42u);
    EXPECT_EQ(Twpp::array<TW_UINT16>(idArray).numItems(), 18u);

    Capability one = Capability::createOneValue(ICAP_XRESOLUTION, Twpp::toFix32(85.0f));
    EXPECT_EQ(memory.sizeOf(one.container()), 6u);
    EXPECT_EQ(one.id(), ICAP_XRESOLUTION);
}

// Covers the failure path of an answer in place: the exception must leave before the assignment
// starts, so that the record still describes the application's own container.
TEST_F(Containers, BuildWithoutMemoryThrowsBadAllocAndLeavesTheTargetAlone) {
    TW_HANDLE own = memory.appBlock(oneValueBytes(TWTY_UINT16, 7));
    TW_CAPABILITY raw{ICAP_BITDEPTH, TWON_ONEVALUE, own};
    // Marks the block as the application's, as during a real call. Without this an assignment to
    // the record could treat the handle as one of ours and free it.
    Twpp::appContainer = own;
    // Set after the application's block exists, so that the next allocation, the one made by the
    // builder, is the one that fails.
    memory.failAllocationsAfter(0);
    // The answer is built in full before it is assigned, so the application's
    // record never sees a half-made answer.
    EXPECT_THROW(Capability::inPlace(raw) = Capability::createOneValue(ICAP_BITDEPTH, TW_UINT16{24}),
                 std::bad_alloc);
    EXPECT_EQ(raw.Cap, ICAP_BITDEPTH);
    EXPECT_EQ(raw.ConType, TWON_ONEVALUE);
    EXPECT_EQ(raw.hContainer, own);
    EXPECT_TRUE(memory.isLive(own));
    EXPECT_EQ(memory.bytes(own), oneValueBytes(TWTY_UINT16, 7));
}

// The allocation succeeds and the lock after it fails. No Capability exists yet whose destructor
// could free the block, so the builder has to do it before it throws.
TEST_F(Containers, BuildWhoseLockFailsFreesItsOwnBlock) {
    memory.failAllLocks(true);
    EXPECT_THROW(Capability::createOneValue(ICAP_BITDEPTH, TW_UINT16{24}), std::bad_alloc);
    memory.failAllLocks(false);
    // One allocation matched by one free: the block was neither leaked nor freed twice, and the
    // builder did not try again with another one.
    EXPECT_EQ(memory.allocations(), 1);
    EXPECT_EQ(memory.freeOrder().size(), 1u);
    EXPECT_EQ(memory.liveEngineBlocks(), 0u);
}

// ---- Reading ------------------------------------------------------------

TEST_F(Containers, SixteenBitReadsTakeTheLowBitsOnly) {
    struct Case {
        const char* name;
        TW_UINT16 conType;
        Bytes bytes;
        // Wide enough for both signed and unsigned 16-bit results, so -1 and 65535 stay distinct
        // in one column.
        TW_INT32 expected;  // as read with the item type of the case
        TW_UINT16 itemType;
    } cases[] = {
        {"INT16 one value 0x0001FFFF", TWON_ONEVALUE, oneValueBytes(TWTY_INT16, 0x0001FFFF), -1, TWTY_INT16},
        {"UINT16 one value 0xABCD0018", TWON_ONEVALUE, oneValueBytes(TWTY_UINT16, 0xABCD0018), 24, TWTY_UINT16},
        {"INT16 range CurrentValue 0x00010001", TWON_RANGE, rangeBytes(TWTY_INT16, 0, 0, 0, 0, 0x00010001), 1,
         TWTY_INT16},
        {"UINT16 range outside its bounds still yields CurrentValue", TWON_RANGE,
         rangeBytes(TWTY_UINT16, 1, 2, 1, 1, 0x77770018), 24, TWTY_UINT16},
        {"UINT16 enumeration item at CurrentIndex", TWON_ENUMERATION,
         enumerationBytes(TWTY_UINT16, 2, 1, 0, {0, 2}), 2, TWTY_UINT16},
    };
    for (auto& c : cases) {
        TW_HANDLE h = memory.appBlock(c.bytes);
        TW_CAPABILITY raw{ICAP_BITDEPTH, c.conType, h};
        const Capability& cap = Capability::inPlace(raw);
        // The item type is a template argument, fixed at compile time, so the run-time column of
        // the table has to choose between two instantiations. Both results are widened to TW_INT32
        // to give the conditional one type.
        const TW_INT32 got = c.itemType == TWTY_INT16 ? TW_INT32{Twpp::currentItem<TW_INT16>(cap)}
                                                      : TW_INT32{Twpp::currentItem<TW_UINT16>(cap)};
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(memory.bytes(h), c.bytes) << c.name << ": reading wrote to the container";
        // currentItem returns a plain value and not a view, so its lock must be gone by the time
        // it returns.
        EXPECT_EQ(memory.lockDepth(h), 0) << c.name;
    }
    // The same masking has to hold when the item is read through the one value view and not
    // through currentItem.
    TW_HANDLE h = memory.appBlock(oneValueBytes(TWTY_INT16, 0x0001FFFF));
    TW_CAPABILITY raw{CAP_XFERCOUNT, TWON_ONEVALUE, h};
    EXPECT_EQ(Twpp::oneValue<TW_INT16>(Capability::inPlace(raw)).item(), -1);
}

TEST_F(Containers, Fix32AndBoolReadBack) {
    // The current index is 1 and the default index 0, with different items at each, so reading the
    // wrong index gives {1, 2} and fails.
    Capability fix = Capability::createEnumeration<Twpp::Fix32>(
        ICAP_XRESOLUTION, {Twpp::Fix32{1, 2}, Twpp::Fix32{85, 0}}, 1, 0);
    EXPECT_EQ(Twpp::currentItem<Twpp::Fix32>(fix), (Twpp::Fix32{85, 0}));
    // The view keeps the container locked until the test body ends. It is declared after fix and
    // therefore destroyed first, so the unlock comes before the free.
    auto view = Twpp::enumeration<Twpp::Fix32>(fix);
    EXPECT_EQ(view.item(0), (Twpp::Fix32{1, 2}));
    EXPECT_EQ(view.currentIndex(), 1u);

    // 0x80000055 splits into a low half of 0x0055 = 85 for Whole and a high half of 0x8000 = 32768
    // for Frac, which is 85.5.
    TW_HANDLE h = memory.appBlock(rangeBytes(TWTY_FIX32, 0, 0, 0, 0, 0x80000055));
    TW_CAPABILITY raw{ICAP_XRESOLUTION, TWON_RANGE, h};
    EXPECT_EQ(Twpp::currentItem<Twpp::Fix32>(Capability::inPlace(raw)), (Twpp::Fix32{85, 32768}));

    Capability flag = Capability::createOneValue(CAP_DEVICEONLINE, Twpp::Bool(true));
    EXPECT_TRUE(bool(Twpp::oneValue<Twpp::Bool>(flag).item()));
}

namespace {

// The two Current entries differ in the item type asked for. This matters for ranges: a number may
// come from one, an enumerated value may not.
enum class Access { OneValue, Enumeration, Array, CurrentUInt16, CurrentEnumerated };

// Runs one accessor and drops its result. A returned view is a temporary that ends with its
// statement, so a successful access leaves no lock behind for the caller to find.
void access(Access a, const Capability& cap) {
    switch (a) {
        case Access::OneValue: (void)Twpp::oneValue<TW_UINT16>(cap); return;
        case Access::Enumeration: (void)Twpp::enumeration<TW_UINT16>(cap); return;
        case Access::Array: (void)Twpp::array<TW_UINT16>(cap); return;
        case Access::CurrentUInt16: (void)Twpp::currentItem<TW_UINT16>(cap); return;
        case Access::CurrentEnumerated: (void)Twpp::currentItem<Twpp::PixelType>(cap); return;
    }
}

enum class Thrown { Nothing, Data, Container, ItemType };

// Turns the outcome into a value that a table can hold. Other exceptions are not caught here: they
// leave the function and fail the test that called it.
Thrown thrownBy(Access a, const Capability& cap) {
    try {
        access(a, cap);
        return Thrown::Nothing;
    } catch (const Twpp::DataException&) {
        return Thrown::Data;
    } catch (const Twpp::ContainerException&) {
        return Thrown::Container;
    } catch (const Twpp::ItemTypeException&) {
        return Thrown::ItemType;
    }
}

}  // namespace

// The typed accessors test the handle before the kind; currentItem tests the
// kind before the handle. Each refusal leaves the container as it was.
TEST_F(Containers, MalformedContainersAreRefusedInOrder) {
    // These buffers are named locals because the table below stores pointers to them. They have to
    // outlive the loop.
    const Bytes oneUInt16 = oneValueBytes(TWTY_UINT16, 2);
    const Bytes oneInt16 = oneValueBytes(TWTY_INT16, 2);
    const Bytes enumUInt16 = enumerationBytes(TWTY_UINT16, 2, 0, 0, {2, 0});
    const Bytes rangeUInt16 = rangeBytes(TWTY_UINT16, 0, 4, 1, 0, 2);
    const Bytes arrayUInt16 = arrayBytes(TWTY_UINT16, {2});
    struct Case {
        const char* name;
        Access access;
        TW_UINT16 conType;
        const Bytes* bytes;  // null: no container handle
        // Some rows are wrong in two ways, which pins the order of the tests. With a null handle
        // and the wrong kind, oneValue reports Data, while currentItem on an array reports
        // Container.
        Thrown expected;
    } cases[] = {
        {"oneValue: null handle before kind", Access::OneValue, TWON_ENUMERATION, nullptr, Thrown::Data},
        {"oneValue: wrong kind", Access::OneValue, TWON_ENUMERATION, &enumUInt16, Thrown::Container},
        {"oneValue: wrong item type", Access::OneValue, TWON_ONEVALUE, &oneInt16, Thrown::ItemType},
        {"oneValue: fine", Access::OneValue, TWON_ONEVALUE, &oneUInt16, Thrown::Nothing},
        {"enumeration: null handle before kind", Access::Enumeration, TWON_ARRAY, nullptr, Thrown::Data},
        {"enumeration: wrong kind", Access::Enumeration, TWON_ONEVALUE, &oneUInt16, Thrown::Container},
        {"array: null handle", Access::Array, TWON_ARRAY, nullptr, Thrown::Data},
        {"array: wrong kind", Access::Array, TWON_RANGE, &rangeUInt16, Thrown::Container},
        {"array: fine", Access::Array, TWON_ARRAY, &arrayUInt16, Thrown::Nothing},
        {"currentItem: array is no current value", Access::CurrentUInt16, TWON_ARRAY, &arrayUInt16,
         Thrown::Container},
        {"currentItem: DONTCARE16 with null handle is a kind error", Access::CurrentUInt16, TWON_DONTCARE16, nullptr,
         Thrown::Container},
        {"currentItem: array with null handle is a kind error", Access::CurrentUInt16, TWON_ARRAY, nullptr,
         Thrown::Container},
        {"currentItem: enumeration with null handle", Access::CurrentUInt16, TWON_ENUMERATION, nullptr,
         Thrown::Data},
        {"currentItem: one value with wrong item type", Access::CurrentUInt16, TWON_ONEVALUE, &oneInt16,
         Thrown::ItemType},
        {"currentItem: range of numbers accepted", Access::CurrentUInt16, TWON_RANGE, &rangeUInt16, Thrown::Nothing},
        {"currentItem: enumerated value refuses a range", Access::CurrentEnumerated, TWON_RANGE, &rangeUInt16,
         Thrown::Container},
        {"currentItem: enumerated value from an enumeration", Access::CurrentEnumerated, TWON_ENUMERATION,
         &enumUInt16, Thrown::Nothing},
    };
    for (auto& c : cases) {
        TW_HANDLE h = c.bytes ? memory.appBlock(*c.bytes) : nullptr;
        TW_CAPABILITY raw{ICAP_PIXELTYPE, c.conType, h};
        // A copy of the record, so that a refusal that changes the id, the kind or the handle is
        // noticed even if the container itself is intact.
        const TW_CAPABILITY before = raw;
        EXPECT_EQ(thrownBy(c.access, Capability::inPlace(raw)), c.expected) << c.name;
        EXPECT_EQ(std::memcmp(&raw, &before, sizeof raw), 0) << c.name;
        if (h) {
            EXPECT_EQ(memory.bytes(h), *c.bytes) << c.name;
            // The item type is stored inside the container, so an ItemType refusal comes after
            // locking. The lock must be undone on the way out of the exception too.
            EXPECT_EQ(memory.lockDepth(h), 0) << c.name << ": left locked";
            EXPECT_TRUE(memory.isLive(h)) << c.name;
        }
    }
    EXPECT_TRUE(memory.freeOrder().empty());
}

// An application's enumeration may claim a CurrentIndex it does not hold.
TEST_F(Containers, EnumerationIndexPastItsItemsIsAnUnexpectedContainer) {
    struct Case {
        // The first index just past the end, then an empty enumeration, where even index 0 is
        // invalid, then the largest index. The last would slip through a test written as current +
        // 1 <= numItems, because the sum wraps to 0.
        TW_UINT32 numItems, current;
    } cases[] = {{2, 2}, {0, 0}, {1, 0xFFFFFFFF}};
    for (auto& c : cases) {
        // Only NumItems items are present; a read past them would leave the block.
        Bytes bytes = enumerationBytes(TWTY_UINT16, c.numItems, c.current, 0, std::vector<TW_UINT16>(c.numItems, 2));
        TW_HANDLE h = memory.appBlock(bytes);
        TW_CAPABILITY raw{ICAP_PIXELTYPE, TWON_ENUMERATION, h};
        EXPECT_THROW(Twpp::currentItem<TW_UINT16>(Capability::inPlace(raw)), Twpp::ContainerException)
            << c.numItems << "/" << c.current;
        // NumItems is itself the first index out of range. The view is a temporary here, so
        // unwinding has to destroy it and release its lock, which the next check confirms.
        EXPECT_THROW(Twpp::enumeration<TW_UINT16>(Capability::inPlace(raw)).item(c.numItems),
                     Twpp::ContainerException);
        EXPECT_EQ(memory.lockDepth(h), 0);
    }
}

TEST_F(Containers, ViewUnlocksWhenItEnds) {
    Capability cap = Capability::createOneValue(ICAP_BITDEPTH, TW_UINT16{24});
    {
        auto view = Twpp::oneValue<TW_UINT16>(cap);
        EXPECT_EQ(memory.lockDepth(cap.container()), 1);
        // The lock goes over to the new view with no second lock and no unlock, so the depth stays
        // at 1. The old view must end up with a null handle, or both destructors would unlock the
        // same container.
        auto moved = std::move(view);
        EXPECT_EQ(moved.handle(), cap.container());
        EXPECT_EQ(view.handle(), nullptr);
        EXPECT_EQ(memory.lockDepth(cap.container()), 1);
        EXPECT_EQ(moved.item(), 24);
    }
    EXPECT_EQ(memory.lockDepth(cap.container()), 0);
}

// A handle that is not null but cannot be locked is reported like a null one, as DataException. It
// differs from the builder, where a failed lock means std::bad_alloc.
TEST_F(Containers, HandleTheManagerCannotLockHoldsNoData) {
    TW_HANDLE h = memory.appBlock(oneValueBytes(TWTY_UINT16, 2));
    memory.failLocksOf(h);
    TW_CAPABILITY raw{ICAP_PIXELTYPE, TWON_ONEVALUE, h};
    EXPECT_THROW(Twpp::currentItem<TW_UINT16>(Capability::inPlace(raw)), Twpp::DataException);
    EXPECT_THROW(Twpp::oneValue<TW_UINT16>(Capability::inPlace(raw)), Twpp::DataException);
}

// ---- Ownership ----------------------------------------------------------

TEST_F(Containers, AnswerInPlaceNeverFreesOrWritesTheApplicationsContainer) {
    const Bytes sent = enumerationBytes(TWTY_UINT16, 1, 0, 0, {9});
    TW_HANDLE own = memory.appBlock(sent);
    TW_CAPABILITY raw{ICAP_XFERMECH, TWON_ENUMERATION, own};
    Twpp::appContainer = own;  // as call() sets it for DAT_CAPABILITY

    // The temporary hands its container to the record and dies at the end of this statement. It
    // must be empty by then, or the record would be left with a freed handle.
    Capability::inPlace(raw) = Capability::createOneValue(ICAP_XFERMECH, TW_UINT16{2});

    EXPECT_EQ(raw.Cap, ICAP_XFERMECH);
    EXPECT_EQ(raw.ConType, TWON_ONEVALUE);
    // Fatal, unlike the other checks: if the record still held the application's handle, the steps
    // below would be freeing and inspecting the wrong block.
    ASSERT_NE(raw.hContainer, own);
    EXPECT_TRUE(memory.isLive(own));
    EXPECT_EQ(memory.bytes(own), sent);
    EXPECT_EQ(memory.bytes(raw.hContainer), oneValueBytes(TWTY_UINT16, 2));
    // A second answer into the same record frees our first one, never the app's.
    Capability::inPlace(raw) = Capability::createOneValue(ICAP_XFERMECH, TW_UINT16{0});
    // The one freed block is the first answer. Its handle differs from appContainer, so the second
    // assignment may free it before taking the new container.
    EXPECT_EQ(memory.freeOrder().size(), 1u);
    EXPECT_TRUE(memory.isLive(own));
    // The answer belongs to the application now.
    EXPECT_EQ(memory.liveEngineBlocks(), 1u);
    // The raw record has no destructor, so the test plays the application and releases the last
    // answer itself.
    memory.release(raw.hContainer);
}

TEST_F(Containers, ReplacingMovesTheContainer) {
    Capability target = Capability::createOneValue(ICAP_BITDEPTH, TW_UINT16{8});
    // Both handles are noted before the move, since afterwards neither object can tell which
    // container it held.
    TW_HANDLE old = target.container();
    Capability source = Capability::createEnumeration<TW_UINT16>(ICAP_PIXELTYPE, {2}, 0, 0);
    TW_HANDLE fresh = source.container();

    target = std::move(source);
    EXPECT_EQ(target.id(), ICAP_PIXELTYPE);
    EXPECT_EQ(target.type(), TWON_ENUMERATION);
    EXPECT_EQ(target.container(), fresh);
    // The source has to give up its handle. Otherwise source and target would both free the same
    // container when the test ends.
    EXPECT_EQ(source.container(), nullptr);
    EXPECT_TRUE(memory.wasFreed(old));

    Capability& alias = target;
    // Assignment normally frees the old container and then takes the new one. Here they are the
    // same, so without a test for self-assignment the target would keep a freed handle.
    target = std::move(alias);  // self-assignment changes nothing
    EXPECT_EQ(target.container(), fresh);
    EXPECT_TRUE(memory.isLive(fresh));

    Capability moved(std::move(target));
    EXPECT_EQ(moved.container(), fresh);
    EXPECT_EQ(target.container(), nullptr);
}

// Assignment and destruction follow different rules: replacing frees the container alone, while
// destroying also frees a handle stored in a one value of TWTY_HANDLE.
TEST_F(Containers, ReplacingDoesNotFreeAHandleItem) {
    TW_HANDLE item = memory.appBlock({1});
    TW_HANDLE container = memAllocate(6);
    {
        Bytes b = oneValueBytes(TWTY_HANDLE, 0);
        // The item starts at offset 2, right after the 16-bit item type. The slot has four bytes,
        // so the copy relies on a handle of that size.
        std::memcpy(b.data() + 2, &item, sizeof item);
        std::memcpy(memory.raw(container), b.data(), b.size());
    }
    // The constructor takes over the container, so from here on the test must not free it itself.
    Capability target(0x8000, TWON_ONEVALUE, container);
    target = Capability::createOneValue(ICAP_BITDEPTH, TW_UINT16{24});
    EXPECT_TRUE(memory.wasFreed(container));
    EXPECT_TRUE(memory.isLive(item));
}

namespace {

// An engine-owned capability holding a one value of TWTY_HANDLE.
TW_HANDLE handleOneValue(CountingMemory& memory, TW_HANDLE item) {
    // Taken from memAllocate and not appBlock, so the block counts as the engine's and shows up in
    // liveEngineBlocks until it is freed. The caller passes the handle on to a Capability, which
    // then owns it.
    TW_HANDLE container = memAllocate(6);
    Bytes b = oneValueBytes(TWTY_HANDLE, 0);
    std::memcpy(b.data() + 2, &item, sizeof item);
    std::memcpy(memory.raw(container), b.data(), b.size());
    return container;
}

}  // namespace

// The item's handle is stored inside the container, so it must be read and freed while the
// container still exists. The reverse order would read from a freed block.
TEST_F(Containers, DestroyingFreesAHandleItemFirstThenTheContainer) {
    TW_HANDLE item = memAllocate(4);
    TW_HANDLE container = handleOneValue(memory, item);
    { Capability cap(0x8000, TWON_ONEVALUE, container); }
    EXPECT_EQ(memory.freeOrder(), (std::vector<TW_HANDLE>{item, container}));
    EXPECT_EQ(memory.liveEngineBlocks(), 0u);
}

TEST_F(Containers, DestroyingSparesTheApplicationsHandles) {
    struct Case {
        const char* name;
        bool itemIsApp, containerIsApp;
    } cases[] = {{"item is appContainer", true, false}, {"container is appContainer", false, true}};
    // The two handles are compared with appContainer separately. When the item is the
    // application's, the container still goes; when the container is, the item still goes.
    for (auto& c : cases) {
        CountingMemory* m = &memory;
        TW_HANDLE item = memAllocate(4);
        TW_HANDLE container = handleOneValue(*m, item);
        Twpp::appContainer = c.itemIsApp ? item : container;
        { Capability cap(0x8000, TWON_ONEVALUE, container); }
        EXPECT_EQ(memory.isLive(item), c.itemIsApp) << c.name;
        EXPECT_EQ(memory.isLive(container), c.containerIsApp) << c.name;
        Twpp::appContainer = nullptr;
        // Whatever was spared has no owner left, so the test releases it here and the next round
        // starts without leftovers.
        if (memory.isLive(item)) memory.release(item);
        if (memory.isLive(container)) memory.release(container);
    }
}

TEST_F(Containers, DestroyingLooksForHandleItemsInOneValuesOnly) {
    // An enumeration whose ItemType says TWTY_HANDLE is not inspected: only
    // the container goes.
    TW_HANDLE container = memAllocate(18);
    // The header takes 14 bytes and the two 16-bit halves make one 4-byte item, which fills the 18
    // bytes. Together they form a handle value that belongs to no block of this test, so it must
    // not be freed.
    Bytes b = enumerationBytes(TWTY_HANDLE, 1, 0, 0, {0x1111, 0x2222});
    std::memcpy(memory.raw(container), b.data(), b.size());
    { Capability cap(0x8000, TWON_ENUMERATION, container); }
    EXPECT_EQ(memory.freeOrder(), (std::vector<TW_HANDLE>{container}));
    { Capability empty(CAP_XFERCOUNT); }  // no container: nothing to free
    EXPECT_EQ(memory.freeOrder().size(), 1u);
}

// ---- Fix32 and the exception texts ---------------------------------------

TEST(TwppFix32, FollowsTwainsSinglePrecisionRule) {
    struct Case {
        const char* name;
        float value;
        TW_INT16 whole;
        // Frac is unsigned and is added to Whole, so negative values round Whole down: -1.5 is -2
        // + 32768 / 65536, and -0.25 is -1 + 49152 / 65536.
        TW_UINT16 frac;
    } cases[] = {
        {"85.0", 85.0f, 85, 0},
        {"640/85", 640.0f / 85.0f, 7, 34696},
        {"480/85", 480.0f / 85.0f, 5, 42406},
        {"212/85", 212.0f / 85.0f, 2, 32383},
        // 8,388,609.5 is no float: the sum rounds to even, not down.
        {"128 + 2^-16", 128.0f + 1.0f / 65536.0f, 128, 2},
        {"-1.5", -1.5f, -2, 32768},
        {"-0.25", -0.25f, -1, 49152},
        {"0.0", 0.0f, 0, 0},
    };
    for (auto& c : cases) {
        // The expected numbers are those of value * 65536 + 0.5, rounded down, with each step in
        // float. For 212/85 the exact product is about 163454.494, but float holds 163454.5; the
        // sum is 163455, and less 2 * 65536 that leaves 32383. In double precision the result
        // would be 32382.
        const Twpp::Fix32 f = Twpp::toFix32(c.value);
        EXPECT_EQ(f.Whole, c.whole) << c.name;
        EXPECT_EQ(f.Frac, c.frac) << c.name;
    }
}

// Values beyond TW_FIX32 saturate, decided before the conversion to an
// integer: no out-of-range conversion, so no invalid-operation flag.
TEST(TwppFix32, SaturatesBeyondItsRangeWithoutAnInvalidOperation) {
    // The upper limit is 32767 + 65535 / 65536 and the lower one is -32768 exactly. So -32768.0 is
    // still in range, while 32768.0 is already beyond it.
    struct Case {
        const char* name;
        float value;
        TW_INT16 whole;
        TW_UINT16 frac;
    } cases[] = {
        {"in range near the top", 32767.5f, 32767, 32768},
        {"32768", 32768.0f, 32767, 65535},
        {"1e30", 1e30f, 32767, 65535},
        {"infinity", std::numeric_limits<float>::infinity(), 32767, 65535},
        {"-32768", -32768.0f, -32768, 0},
        {"-32769", -32769.0f, -32768, 0},
        {"-infinity", -std::numeric_limits<float>::infinity(), -32768, 0},
    };
    for (auto& c : cases) {
        // Floating-point flags are sticky, so one raised by an earlier round or test would
        // otherwise be blamed on this conversion.
        std::feclearexcept(FE_ALL_EXCEPT);
        const Twpp::Fix32 f = Twpp::toFix32(c.value);
        EXPECT_FALSE(std::fetestexcept(FE_INVALID)) << c.name << ": invalid operation raised";
        EXPECT_EQ(f.Whole, c.whole) << c.name;
        EXPECT_EQ(f.Frac, c.frac) << c.name;
    }
    // Not a number has no nearest Fix32; it must not reach the conversion.
    const Twpp::Fix32 nan = Twpp::toFix32(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan.Whole, 0);
    EXPECT_EQ(nan.Frac, 0);
}

TEST(TwppExceptions, TextsAndFamily) {
    struct Case {
        std::function<void()> raise;
        const char* text;
        bool capabilityFamily;
    } cases[] = {
        {[] { throw Twpp::Exception(); }, "General TWPP error.", false},
        {[] { throw Twpp::CapabilityException(); }, "Capability handling error.", true},
        {[] { throw Twpp::ContainerException(); }, "Unexpected container.", true},
        {[] { throw Twpp::DataException(); }, "No data.", true},
        {[] { throw Twpp::ItemTypeException(); }, "Invalid item type.", true},
    };
    for (auto& c : cases) {
        bool inFamily = false;
        std::string text;
        try {
            // Two nested blocks are needed because one exception has to answer two questions: the
            // inner handler notes whether it belongs to the capability family, the outer one reads
            // its text.
            try {
                c.raise();
            } catch (const Twpp::CapabilityException& e) {
                inFamily = true;
                // A bare throw passes on the same object with its real type, so what() below still
                // gives the text of the derived class.
                throw;
            }
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(inFamily, c.capabilityFamily) << c.text;
    }
    // Out of memory is not part of the family.
    EXPECT_FALSE((std::is_base_of_v<Twpp::Exception, std::bad_alloc>));
}
