// The eighteen capabilities of an open SimpleDs, driven through call().
#include <algorithm>
#include <functional>
#include <optional>

#include "services.h"
#include "simple_ds_fixture.h"

namespace sdtest {
namespace {

// The second argument counts 65536ths, so 85.5 is fix32Field(85, 32768) and 85.0 has nothing in
// it.
constexpr TW_UINT32 k85 = fix32Field(85, 0);
// 640 / 85 is 7.529412, and 0.529412 * 65536 is 34695.5, rounded up to 34696. The height works the
// same way: 0.647059 * 65536 is 42405.6, giving 42406. Tests compare these fields exactly, so
// rounding to nearest is part of what is expected.
constexpr TW_UINT32 kWidthInches = fix32Field(7, 34696);   // 640 / 85
constexpr TW_UINT32 kHeightInches = fix32Field(5, 42406);  // 480 / 85
constexpr TW_UINT32 kMinusOne = 0xFFFFFFFFu;               // TW_INT16 -1 sign-extended

// Serves both as the expected answer of CAP_SUPPORTEDCAPS and as the list the query and array
// tests walk. A capability added to the source needs an entry here, a row in capRows() and a new
// count in the table test.
const std::vector<TW_UINT32> kAllIds = {
    CAP_SUPPORTEDCAPS, CAP_UICONTROLLABLE, CAP_DEVICEONLINE,   CAP_XFERCOUNT,          ICAP_COMPRESSION,
    ICAP_BITDEPTH,     ICAP_BITORDER,      ICAP_PLANARCHUNKY,  ICAP_PHYSICALWIDTH,     ICAP_PHYSICALHEIGHT,
    ICAP_PIXELFLAVOR,  ICAP_PIXELTYPE,     ICAP_UNITS,         ICAP_XFERMECH,          ICAP_XRESOLUTION,
    ICAP_YRESOLUTION,  ICAP_XNATIVERESOLUTION, ICAP_YNATIVERESOLUTION};

// What one message answers: a refusal, or a container.
struct Expect {
    TW_UINT16 rc = TWRC_SUCCESS;
    TW_UINT16 cc = TWCC_SUCCESS;
    // The container fields from here down are compared for a success only; check() returns before
    // reaching them when a refusal is expected.
    TW_UINT16 conType = 0;
    TW_UINT16 itemType = 0;
    std::vector<TW_UINT32> items;
    // Both indexes count positions in items, not values, and are compared for enumerations only.
    TW_UINT32 currentIndex = 0;
    TW_UINT32 defaultIndex = 0;
};

// The helpers fill Expect by position, so reordering its fields would silently change what they
// mean.
Expect one(TW_UINT16 type, TW_UINT32 item) { return {TWRC_SUCCESS, TWCC_SUCCESS, TWON_ONEVALUE, type, {item}}; }
// The default index is fixed at 0; current moves when a SET has picked another item.
Expect enumOf(TW_UINT16 type, std::vector<TW_UINT32> items, TW_UINT32 current = 0) {
    return {TWRC_SUCCESS, TWCC_SUCCESS, TWON_ENUMERATION, type, std::move(items), current, 0};
}
Expect arrayOf(TW_UINT16 type, std::vector<TW_UINT32> items) {
    return {TWRC_SUCCESS, TWCC_SUCCESS, TWON_ARRAY, type, std::move(items)};
}
Expect refusal(TW_UINT16 cc) { return {TWRC_FAILURE, cc, 0, 0, {}}; }
const Expect kBadOperation = refusal(TWCC_CAPBADOPERATION);

// Sizes follow TWAIN's packed layouts. A one value is a 2-byte type plus a 4-byte item, whatever
// the type, so 6. An enumeration has type, count and two indexes before its items, 2 + 4 + 4 + 4 =
// 14; an array has type and count, 6. The two transfer mechanisms as 16-bit items thus give 14 + 2
// * 2 = 18 bytes.
std::size_t expectedBytes(const Expect& e) {
    const std::size_t n = e.items.size() * itemSize(e.itemType);
    switch (e.conType) {
    case TWON_ONEVALUE: return 6;
    case TWON_ENUMERATION: return 14 + n;
    default: return 6 + n;
    }
}

// One capability with its expected answers to four messages. Rows are filled by position, in the
// order MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_RESET.
struct CapRow {
    const char* name;
    TW_UINT16 cap;
    Expect get, current, byDefault, reset;
};

// The message-by-message table, right after MSG_OPENDS.
const std::vector<CapRow>& capRows() {
    // Built on the first call from a test body, when kAllIds and kBadOperation above have already
    // been constructed.
    static const std::vector<CapRow> rows = [] {
        const Expect ids = arrayOf(TWTY_UINT16, kAllIds);
        // A capability with one legal value still answers MSG_GET with an enumeration of that
        // single item, while the other three messages give a one value. It accepts MSG_RESET,
        // unlike the read-only kinds below.
        auto constant16 = [](const char* name, TW_UINT16 cap, TW_UINT32 v) {
            return CapRow{name, cap, enumOf(TWTY_UINT16, {v}), one(TWTY_UINT16, v), one(TWTY_UINT16, v),
                          one(TWTY_UINT16, v)};
        };
        auto yes = [](const char* name, TW_UINT16 cap) {
            return CapRow{name, cap, enumOf(TWTY_BOOL, {1}), one(TWTY_BOOL, 1), one(TWTY_BOOL, 1), kBadOperation};
        };
        // Physical sizes answer MSG_GET with a plain one value, not with a one-item enumeration as
        // the other read-only numbers do.
        auto size = [](const char* name, TW_UINT16 cap, TW_UINT32 v) {
            return CapRow{name, cap, one(TWTY_FIX32, v), one(TWTY_FIX32, v), one(TWTY_FIX32, v), kBadOperation};
        };
        auto resolution = [](const char* name, TW_UINT16 cap) {
            return CapRow{name, cap, enumOf(TWTY_FIX32, {k85}), one(TWTY_FIX32, k85), one(TWTY_FIX32, k85),
                          one(TWTY_FIX32, k85)};
        };
        // Differs from resolution in the last column alone: a native resolution cannot be
        // negotiated, so MSG_RESET is a bad operation.
        auto nativeResolution = [](const char* name, TW_UINT16 cap) {
            return CapRow{name, cap, enumOf(TWTY_FIX32, {k85}), one(TWTY_FIX32, k85), one(TWTY_FIX32, k85),
                          kBadOperation};
        };
        // Three rows fit no helper. CAP_SUPPORTEDCAPS gives the full array even for current and
        // default, CAP_XFERCOUNT gives a one value for MSG_GET, and ICAP_XFERMECH is the one
        // enumeration here with a real choice.
        return std::vector<CapRow>{
            {"CAP_SUPPORTEDCAPS", CAP_SUPPORTEDCAPS, ids, ids, ids, kBadOperation},
            yes("CAP_UICONTROLLABLE", CAP_UICONTROLLABLE),
            yes("CAP_DEVICEONLINE", CAP_DEVICEONLINE),
            {"CAP_XFERCOUNT", CAP_XFERCOUNT, one(TWTY_INT16, kMinusOne), one(TWTY_INT16, kMinusOne),
             one(TWTY_INT16, kMinusOne), one(TWTY_INT16, kMinusOne)},
            constant16("ICAP_COMPRESSION", ICAP_COMPRESSION, TWCP_NONE),
            constant16("ICAP_BITDEPTH", ICAP_BITDEPTH, 24),
            constant16("ICAP_BITORDER", ICAP_BITORDER, TWBO_MSBFIRST),
            constant16("ICAP_PLANARCHUNKY", ICAP_PLANARCHUNKY, TWPC_CHUNKY),
            size("ICAP_PHYSICALWIDTH", ICAP_PHYSICALWIDTH, kWidthInches),
            size("ICAP_PHYSICALHEIGHT", ICAP_PHYSICALHEIGHT, kHeightInches),
            constant16("ICAP_PIXELFLAVOR", ICAP_PIXELFLAVOR, TWPF_CHOCOLATE),
            constant16("ICAP_PIXELTYPE", ICAP_PIXELTYPE, TWPT_RGB),
            constant16("ICAP_UNITS", ICAP_UNITS, TWUN_INCHES),
            {"ICAP_XFERMECH", ICAP_XFERMECH, enumOf(TWTY_UINT16, {TWSX_NATIVE, TWSX_MEMORY}),
             one(TWTY_UINT16, TWSX_NATIVE), one(TWTY_UINT16, TWSX_NATIVE), one(TWTY_UINT16, TWSX_NATIVE)},
            resolution("ICAP_XRESOLUTION", ICAP_XRESOLUTION),
            resolution("ICAP_YRESOLUTION", ICAP_YRESOLUTION),
            nativeResolution("ICAP_XNATIVERESOLUTION", ICAP_XNATIVERESOLUTION),
            nativeResolution("ICAP_YNATIVERESOLUTION", ICAP_YNATIVERESOLUTION),
        };
    }();
    return rows;
}

// Adds to the fixture a table-driven check of one message, a quick read of a current value, and a
// way to start over with a fresh source. Both readers free the containers they receive, which is
// what lets the tests demand zero live engine blocks at their end.
class CapsTest : public SimpleDsTest {
protected:
    // Values set earlier must not reach the next case: after "xfercount 1" a refused SET would
    // leave 1, where the table expects -1. The new source is constructed before the assignment
    // destroys the old one.
    void reopen() {
        ds = std::make_unique<SimpleDs>();
        open();
    }

    // Sends msg for an empty record of `id`, checks the answer against `e`,
    // and frees the container as the application would.
    void check(const char* what, TW_UINT16 id, TW_UINT16 msg, const Expect& e) {
        SCOPED_TRACE(what);
        // Starting with no container type and a null handle makes any write by a refused call
        // visible below.
        TW_CAPABILITY c{id, TWON_DONTCARE16, nullptr};
        const Twpp::Result r = cap(msg, c);
        // A failed ASSERT leaves this helper but not the calling test, so the remaining rows still
        // run.
        ASSERT_EQ(r.rc, e.rc) << describe(r);
        ASSERT_EQ(r.status.ConditionCode, e.cc) << describe(r);
        EXPECT_EQ(c.Cap, id);
        if (e.rc != TWRC_SUCCESS) {
            EXPECT_EQ(c.ConType, TWON_DONTCARE16) << "a refusal leaves the record untouched";
            EXPECT_EQ(c.hContainer, nullptr);
            return;
        }
        ASSERT_NE(c.hContainer, nullptr);
        EXPECT_EQ(FakeMemory::get().locks(c.hContainer), 0) << "container left locked";
        // The container is read out before it is freed at the end; the comparisons below use this
        // copy.
        Container got = readContainer(c);
        EXPECT_EQ(got.conType, e.conType);
        EXPECT_EQ(got.itemType, e.itemType);
        if (id == CAP_SUPPORTEDCAPS) {
            // Any order, each id once.
            std::sort(got.items.begin(), got.items.end());
            std::vector<TW_UINT32> want = e.items;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got.items, want);
        } else {
            EXPECT_EQ(got.items, e.items);
        }
        if (e.conType == TWON_ENUMERATION) {
            EXPECT_EQ(got.currentIndex, e.currentIndex);
            EXPECT_EQ(got.defaultIndex, e.defaultIndex);
        }
        // Catches a container allocated too large or too small even when its items read back
        // correctly.
        EXPECT_EQ(got.bytes, expectedBytes(e));
        // Ownership of an answered container passes to the application, so skipping this would
        // show up as a live engine block in the callers' final checks.
        FakeMemory::get().appFree(c.hContainer);
    }

    TW_UINT32 currentItem(TW_UINT16 id) {
        TW_CAPABILITY c{id, TWON_DONTCARE16, nullptr};
        const Twpp::Result r = cap(MSG_GETCURRENT, c);
        EXPECT_EQ(r.rc, TWRC_SUCCESS) << describe(r);
        // ASSERT cannot be used in a function that returns a value. This marker matches no item
        // the tests expect, so the caller's comparison fails as well.
        if (r.rc != TWRC_SUCCESS) return 0xDEADBEEF;
        TW_UINT32 item = readContainer(c).items.at(0);
        FakeMemory::get().appFree(c.hContainer);
        return item;
    }
};

// All rows run against the same source without reopening it, so the messages of one row must not
// disturb the answers of the next.
TEST_F(CapsTest, EveryMessageOfEveryCapabilityAnswersItsTableRow) {
    ASSERT_EQ(capRows().size(), 18u);
    for (const CapRow& row : capRows()) {
        SCOPED_TRACE(row.name);
        check("MSG_GET", row.cap, MSG_GET, row.get);
        check("MSG_GETCURRENT", row.cap, MSG_GETCURRENT, row.current);
        check("MSG_GETDEFAULT", row.cap, MSG_GETDEFAULT, row.byDefault);
        check("MSG_RESET", row.cap, MSG_RESET, row.reset);
    }
    // The whole negotiation leaves nothing behind once the application has
    // freed what it was given.
    EXPECT_GT(FakeMemory::get().engineAllocations(), 0u);
    // The allocation count just checked keeps this from passing merely because nothing was ever
    // allocated through the fake.
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), 0u);
}

// The answer is a sum of TWAIN's support bits. 13 is 1 + 4 + 8: get, get default and get current.
// 31 adds 2 for set and 16 for reset.
TEST_F(CapsTest, QuerySupportAnswersTheFlagsAsAnInt32OneValue) {
    // These seven are the same capabilities whose MSG_RESET is a bad operation in capRows(); the
    // two lists have to change together.
    const std::vector<TW_UINT32> readOnly = {CAP_SUPPORTEDCAPS,   CAP_UICONTROLLABLE,    CAP_DEVICEONLINE,
                                             ICAP_PHYSICALWIDTH,  ICAP_PHYSICALHEIGHT,   ICAP_XNATIVERESOLUTION,
                                             ICAP_YNATIVERESOLUTION};
    for (TW_UINT32 id : kAllIds) {
        const bool ro = std::find(readOnly.begin(), readOnly.end(), id) != readOnly.end();
        // The temporary string lives until the whole call has finished, so the pointer stays valid
        // inside check().
        check(("id " + std::to_string(id)).c_str(), static_cast<TW_UINT16>(id), MSG_QUERYSUPPORT,
              one(TWTY_INT32, ro ? 13u : 31u));
    }
    // Not offered: no flags, and still a success.
    check("unknown", 0x4321, MSG_QUERYSUPPORT, one(TWTY_INT32, 0));
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), 0u);
}

// The same unknown id that MSG_QUERYSUPPORT answers with success is refused by the messages that
// would read or change a value.
TEST_F(CapsTest, CapabilityNotOfferedIsUnsupportedAndLeftUntouched) {
    for (TW_UINT16 msg : {MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_RESET}) {
        check("unknown", 0x4321, msg, refusal(TWCC_CAPUNSUPPORTED));
    }
    TW_CAPABILITY c = appOneValue(0x4321, TWTY_UINT16, 1);
    // This snapshot covers the record's own fields, including the handle, but not the memory the
    // handle refers to.
    const TW_CAPABILITY before = c;
    EXPECT_EQ(cap(MSG_SET, c), Twpp::capUnsupported());
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

// One MSG_SET with its expected answer. The request is a function, so its container is made when
// the case runs, after the source has been reopened.
struct SetCase {
    const char* name;
    std::function<TW_CAPABILITY()> request;
    Twpp::Result answer;
    // Zero skips the follow-up read. The cases that leave it so concern read-only capabilities or
    // ones with a single legal value.
    TW_UINT16 afterCap = 0;  // when set: MSG_GETCURRENT afterwards gives afterItem
    TW_UINT32 afterItem = 0;
};

TEST_F(CapsTest, SetAcceptsOnlyTheValuesTheCapabilityCanHold) {
    using namespace Twpp;
    // A SET can be refused for its container form, its item type or its value, and a refusal must
    // leave the opening value in place. Traced: item 0xFFFF0001 as INT16 keeps its low half, 1,
    // and is stored; 0xFFFF is -1 and reads back sign-extended as kMinusOne. Enumeration {0xFFFF,
    // 1} with index 1 selects 1, while index 2 into two transfer mechanisms selects nothing and is
    // a bad value.
    const std::vector<SetCase> cases = {
        // CAP_XFERCOUNT: -1 or 1 stored; 0 gives -1 and CHECKSTATUS.
        {"xfercount 0", [] { return appOneValue(CAP_XFERCOUNT, TWTY_INT16, 0); }, checkStatus(TWCC_BADVALUE),
         CAP_XFERCOUNT, kMinusOne},
        {"xfercount 1", [] { return appOneValue(CAP_XFERCOUNT, TWTY_INT16, 1); }, success(), CAP_XFERCOUNT, 1},
        {"xfercount -1", [] { return appOneValue(CAP_XFERCOUNT, TWTY_INT16, 0xFFFF); }, success(), CAP_XFERCOUNT,
         kMinusOne},
        {"xfercount 2", [] { return appOneValue(CAP_XFERCOUNT, TWTY_INT16, 2); }, badValue(), CAP_XFERCOUNT,
         kMinusOne},
        {"xfercount -2", [] { return appOneValue(CAP_XFERCOUNT, TWTY_INT16, 0xFFFE); }, badValue(), CAP_XFERCOUNT,
         kMinusOne},
        {"xfercount reads the low 16 bits", [] { return appOneValue(CAP_XFERCOUNT, TWTY_INT16, 0xFFFF0001u); },
         success(), CAP_XFERCOUNT, 1},
        {"xfercount uint16 item", [] { return appOneValue(CAP_XFERCOUNT, TWTY_UINT16, 1); }, badValue(),
         CAP_XFERCOUNT, kMinusOne},
        {"xfercount range", [] { return appRange(CAP_XFERCOUNT, TWTY_INT16, 1); }, success(), CAP_XFERCOUNT, 1},
        {"xfercount enumeration", [] { return appEnumeration(CAP_XFERCOUNT, TWTY_INT16, {0xFFFF, 1}, 1); },
         success(), CAP_XFERCOUNT, 1},
        // ICAP_XFERMECH: native or memory, from a one value or enumeration.
        {"xfermech memory", [] { return appOneValue(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY); }, success(),
         ICAP_XFERMECH, TWSX_MEMORY},
        {"xfermech file", [] { return appOneValue(ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE); }, badValue(),
         ICAP_XFERMECH, TWSX_NATIVE},
        {"xfermech enumeration index 1",
         [] { return appEnumeration(ICAP_XFERMECH, TWTY_UINT16, {TWSX_NATIVE, TWSX_MEMORY}, 1); }, success(),
         ICAP_XFERMECH, TWSX_MEMORY},
        {"xfermech range", [] { return appRange(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY); }, badValue(),
         ICAP_XFERMECH, TWSX_NATIVE},
        {"xfermech enumeration index past its end",
         [] { return appEnumeration(ICAP_XFERMECH, TWTY_UINT16, {TWSX_NATIVE, TWSX_MEMORY}, 2); }, badValue(),
         ICAP_XFERMECH, TWSX_NATIVE},
        // Numbers take a range; the enumerated values do not.
        {"bitdepth range 24", [] { return appRange(ICAP_BITDEPTH, TWTY_UINT16, 24); }, success()},
        {"bitdepth one value 24", [] { return appOneValue(ICAP_BITDEPTH, TWTY_UINT16, 24); }, success()},
        {"bitdepth enumeration 24", [] { return appEnumeration(ICAP_BITDEPTH, TWTY_UINT16, {8, 24}, 1); },
         success()},
        {"bitdepth 8", [] { return appOneValue(ICAP_BITDEPTH, TWTY_UINT16, 8); }, badValue(), ICAP_BITDEPTH, 24},
        {"pixeltype range 2", [] { return appRange(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB); }, badValue()},
        {"pixeltype one value 2", [] { return appOneValue(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB); }, success()},
        {"pixeltype enumeration 2", [] { return appEnumeration(ICAP_PIXELTYPE, TWTY_UINT16, {0, TWPT_RGB}, 1); },
         success()},
        {"pixeltype 0", [] { return appOneValue(ICAP_PIXELTYPE, TWTY_UINT16, 0); }, badValue()},
        {"compression 0", [] { return appOneValue(ICAP_COMPRESSION, TWTY_UINT16, 0); }, success()},
        {"compression 1", [] { return appOneValue(ICAP_COMPRESSION, TWTY_UINT16, 1); }, badValue()},
        {"bitorder 1", [] { return appOneValue(ICAP_BITORDER, TWTY_UINT16, 1); }, success()},
        {"bitorder 0", [] { return appOneValue(ICAP_BITORDER, TWTY_UINT16, 0); }, badValue()},
        {"planarchunky 0", [] { return appOneValue(ICAP_PLANARCHUNKY, TWTY_UINT16, 0); }, success()},
        {"pixelflavor 1", [] { return appOneValue(ICAP_PIXELFLAVOR, TWTY_UINT16, 1); }, badValue()},
        {"units 0", [] { return appOneValue(ICAP_UNITS, TWTY_UINT16, 0); }, success()},
        {"units bool item", [] { return appOneValue(ICAP_UNITS, TWTY_BOOL, 0); }, badValue()},
        // Resolutions: exactly 85.0.
        {"xresolution 85.5", [] { return appOneValue(ICAP_XRESOLUTION, TWTY_FIX32, fix32Field(85, 32768)); },
         badValue()},
        {"xresolution one Frac unit off", [] { return appOneValue(ICAP_XRESOLUTION, TWTY_FIX32, fix32Field(85, 1)); },
         badValue()},
        {"xresolution range 85.0", [] { return appRange(ICAP_XRESOLUTION, TWTY_FIX32, k85); }, success()},
        {"yresolution one value 85.0", [] { return appOneValue(ICAP_YRESOLUTION, TWTY_FIX32, k85); }, success()},
        {"yresolution enumeration 85.0", [] { return appEnumeration(ICAP_YRESOLUTION, TWTY_FIX32, {k85}, 0); },
         success()},
        {"xresolution uint16 item", [] { return appOneValue(ICAP_XRESOLUTION, TWTY_UINT16, 85); }, badValue()},
        // Read-only capabilities refuse SET whatever it carries.
        {"uicontrollable", [] { return appOneValue(CAP_UICONTROLLABLE, TWTY_BOOL, 1); }, capBadOperation()},
        {"deviceonline", [] { return appOneValue(CAP_DEVICEONLINE, TWTY_BOOL, 1); }, capBadOperation()},
        {"physicalwidth", [] { return appOneValue(ICAP_PHYSICALWIDTH, TWTY_FIX32, kWidthInches); },
         capBadOperation()},
        {"xnativeresolution", [] { return appOneValue(ICAP_XNATIVERESOLUTION, TWTY_FIX32, k85); },
         capBadOperation()},
        {"supportedcaps", [] { return appArray(CAP_SUPPORTEDCAPS, TWTY_UINT16, {CAP_XFERCOUNT}); },
         capBadOperation()},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        TW_CAPABILITY request = c.request();
        const TW_CAPABILITY before = request;
        // The contents are copied before the call, because comparing the record alone would miss a
        // change made inside the container.
        const std::vector<std::uint8_t> bytes = FakeMemory::get().bytes(request.hContainer);
        const Twpp::Result r = cap(MSG_SET, request);
        EXPECT_EQ(r, c.answer) << describe(r);
        // Whatever the answer, the record and its container stay as sent.
        EXPECT_EQ(std::memcmp(&request, &before, sizeof request), 0);
        EXPECT_EQ(FakeMemory::get().bytes(request.hContainer), bytes);
        // The container of a SET stays the application's; the source may lock and read it but must
        // neither free it nor keep it locked.
        EXPECT_FALSE(FakeMemory::get().freed(request.hContainer));
        EXPECT_EQ(FakeMemory::get().locks(request.hContainer), 0) << "container left locked";
        if (c.afterCap) {
            EXPECT_EQ(currentItem(c.afterCap), c.afterItem);
        }
    }
    // The request containers are not freed in the loop, yet zero is expected: this count concerns
    // what the engine allocated, not the application's own blocks.
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), 0u);
}

// Asks the source itself which capabilities are settable, so this test follows the support flags
// instead of a list of its own.
TEST_F(CapsTest, SettableCapabilitiesRefuseAnArray) {
    for (TW_UINT32 id : kAllIds) {
        TW_CAPABILITY query{static_cast<TW_UINT16>(id), TWON_DONTCARE16, nullptr};
        ASSERT_EQ(cap(MSG_QUERYSUPPORT, query).rc, TWRC_SUCCESS);
        const bool settable = readContainer(query).items.at(0) == 31;
        FakeMemory::get().appFree(query.hContainer);
        // Read-only capabilities answer a SET with a bad operation instead of a bad value, as the
        // "supportedcaps" case above shows.
        if (!settable) continue;
        SCOPED_TRACE(id);
        // The item type is matched to the capability so that a wrong type is not what gets
        // refused. For CAP_XFERCOUNT, 1 as INT16 is also a legal value, which leaves the array
        // form as the reason.
        const TW_UINT16 type = id == CAP_XFERCOUNT ? TWTY_INT16
                               : (id == ICAP_XRESOLUTION || id == ICAP_YRESOLUTION) ? TWTY_FIX32
                                                                                      : TWTY_UINT16;
        TW_CAPABILITY c = appArray(static_cast<TW_UINT16>(id), type, {1});
        EXPECT_EQ(cap(MSG_SET, c), Twpp::badValue());
    }
}

TEST_F(CapsTest, SetOutsideStateFourIsASequenceError) {
    FakeManager::get().answer = TWRC_FAILURE;  // enabled, but no transfer announced: state 5
    enable();
    ASSERT_EQ(state(), 5);
    // In state 4 this same SET is a bad operation, because the capability is read-only. Getting a
    // sequence error instead shows that the state is checked before the capability has its say.
    TW_CAPABILITY c = appOneValue(CAP_UICONTROLLABLE, TWTY_BOOL, 1);
    EXPECT_EQ(cap(MSG_SET, c), Twpp::seqError());
    // Gets still reach the handlers.
    check("get in state 5", ICAP_XFERMECH, MSG_GETCURRENT, one(TWTY_UINT16, TWSX_NATIVE));
}

TEST_F(CapsTest, ResetAndResetAllRestoreTheNegotiatedValues) {
    // A SET leaves the record and its container as sent, so this request can be used again further
    // down.
    TW_CAPABILITY memory = appOneValue(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY);
    ASSERT_EQ(cap(MSG_SET, memory), Twpp::success());
    // The current index moves to 1, the position of TWSX_MEMORY, while the default index stays at
    // 0.
    check("enumeration after SET", ICAP_XFERMECH, MSG_GET, enumOf(TWTY_UINT16, {TWSX_NATIVE, TWSX_MEMORY}, 1));
    check("RESET answers native", ICAP_XFERMECH, MSG_RESET, one(TWTY_UINT16, TWSX_NATIVE));
    // The RESET answer alone could be right without anything being stored, so the current value is
    // read back too.
    EXPECT_EQ(currentItem(ICAP_XFERMECH), TWSX_NATIVE);

    ASSERT_EQ(cap(MSG_SET, memory), Twpp::success());
    TW_CAPABILITY count = appOneValue(CAP_XFERCOUNT, TWTY_INT16, 1);
    ASSERT_EQ(cap(MSG_SET, count), Twpp::success());
    // Confirms that the count really left -1; otherwise the check after RESETALL would hold even
    // if it did nothing.
    ASSERT_EQ(currentItem(CAP_XFERCOUNT), 1u);

    // RESETALL answers into nothing of the application's.
    TW_CAPABILITY record = appOneValue(CAP_XFERCOUNT, TWTY_INT16, 1);
    const TW_CAPABILITY before = record;
    // currentItem() frees each container it gets, so a difference at the end can only come from
    // RESETALL itself.
    const std::size_t liveBefore = FakeMemory::get().liveEngineBlocks();
    EXPECT_EQ(cap(MSG_RESETALL, record), Twpp::success());
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
    EXPECT_EQ(currentItem(ICAP_XFERMECH), TWSX_NATIVE);
    EXPECT_EQ(currentItem(CAP_XFERCOUNT), kMinusOne);
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), liveBefore) << "reset answers of RESETALL leaked";
}

// A GET ignores what the record brings, here a one value of 0x1234, and puts a new container in
// its place.
TEST_F(CapsTest, GetIntoARecordHoldingTheApplicationsContainerLeavesThatContainerAlone) {
    TW_CAPABILITY c = appOneValue(ICAP_XFERMECH, TWTY_UINT16, 0x1234);
    // The call overwrites the handle in the record, so the application has to keep its own copy to
    // reach its container afterwards.
    const TW_HANDLE own = c.hContainer;
    const std::vector<std::uint8_t> ownBytes = FakeMemory::get().bytes(own);
    ASSERT_EQ(cap(MSG_GET, c), Twpp::success());
    EXPECT_NE(c.hContainer, own);
    EXPECT_EQ(c.ConType, TWON_ENUMERATION);
    EXPECT_FALSE(FakeMemory::get().freed(own));
    EXPECT_EQ(FakeMemory::get().bytes(own), ownBytes);
    FakeMemory::get().appFree(c.hContainer);
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), 0u);
}

// Each kind of answer is tried with its allocation failing, then repeated. The failed attempt must
// change nothing, and the repeat must succeed.
TEST_F(CapsTest, OutOfMemoryWhileAnsweringLeavesTheRecordAsItCame) {
    struct Case {
        const char* name;
        TW_UINT16 cap;
        TW_UINT16 msg;
    };
    const Case cases[] = {
        {"enumeration", ICAP_XFERMECH, MSG_GET},       {"one value", CAP_XFERCOUNT, MSG_GETCURRENT},
        {"array", CAP_SUPPORTEDCAPS, MSG_GET},          {"fix32 one value", ICAP_PHYSICALWIDTH, MSG_GETDEFAULT},
        {"query support", ICAP_BITDEPTH, MSG_QUERYSUPPORT}, {"reset", ICAP_XRESOLUTION, MSG_RESET},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The item type and the 9 are arbitrary, since none of these messages reads them. What
        // matters is a real container in the record, so that a lost or replaced handle would be
        // noticed.
        TW_CAPABILITY c = appOneValue(k.cap, TWTY_UINT16, 9);
        const TW_CAPABILITY before = c;
        // Armed after the request has been built, so the failure falls on the call under test. It
        // is used up by one allocation, which is why the repeat below needs no reset.
        FakeMemory::get().failAllocations = 1;
        EXPECT_EQ(cap(k.msg, c), Twpp::lowMemory());
        EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
        EXPECT_FALSE(FakeMemory::get().freed(c.hContainer));
        // With memory back, the same request is answered.
        EXPECT_EQ(cap(k.msg, c).rc, TWRC_SUCCESS);
        // Success replaces the application's handle with the engine's, and that new container is
        // the one freed next.
        EXPECT_NE(c.hContainer, before.hContainer);
        FakeMemory::get().appFree(c.hContainer);
    }
    // RESETALL hands back no container but still allocates on the way, so it too can run out of
    // memory.
    FakeMemory::get().failAllocations = 1;
    TW_CAPABILITY any{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(cap(MSG_RESETALL, any), Twpp::lowMemory());
    // Also covers the failed calls: whatever they had allocated before giving up must have been
    // released.
    EXPECT_EQ(FakeMemory::get().liveEngineBlocks(), 0u);
}

// The picture belongs to the engine, not to one source, so an image set through the fixture is
// replaced when a second source opens.
TEST_F(CapsTest, OpeningAnotherSourceRestoresTheBuiltInPicture) {
    setImage(makeBmp(3, 2, patterned));
    // Separate from the fixture's source, so it is called directly with its own application and
    // source identities.
    SimpleDs other;
    TW_IDENTITY source{};
    source.Id = 8;
    TW_IDENTITY otherApp{};
    otherApp.Id = 4;
    {
        // Held over both the open and the read of the current image, so nothing else that takes
        // this mutex can change the picture between them.
        std::lock_guard lock(engine::engineMutex());
        ASSERT_EQ(other.call(&otherApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source).rc, TWRC_SUCCESS);
        EXPECT_EQ(engine::currentImage(), rs_read_default_image());
    }
}

}  // namespace
}  // namespace sdtest
