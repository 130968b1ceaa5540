// The engine entry as a host reaches it through the shipped DLL: the triplets
// that need no open source, the source identity and the status rule, and the
// bookkeeping of open sources per application.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "test_env.h"
#include "twain_host.h"

using testhost::Host;
using testhost::LoadedSource;

namespace {

// Loads the source afresh for each test, but neither sets an entry point nor opens it, so that
// tests can look at the state right after loading. There is no TearDown: a test that opens a
// source closes it itself.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.path() / "in");
        // extraConfig is virtual and is called here, not in a constructor, so an override in a
        // derived fixture takes effect.
        source = std::make_unique<LoadedSource>(dir.path(), testhost::isolatedConfig(dir / "in", extraConfig()));
        host = std::make_unique<Host>(source->entry(), 5);
    }
    virtual std::string extraConfig() { return ""; }

    // Declared in this order so that the host goes first, then the library, then the directory
    // with its configuration.
    testenv::TempDir dir{"entry"};
    std::unique_ptr<LoadedSource> source;
    std::unique_ptr<Host> host;
};

}  // namespace

TEST_F(EntryTest, StatusAfterLoadIsBummerThenThePreviousTriplets) {
    // Nothing has been called since the load, so this is the initial status and not the result of
    // a triplet.
    EXPECT_EQ(host->status(), TWCC_BUMMER);
    // DAT_STATUS itself succeeded, so the next one reports success.
    EXPECT_EQ(host->status(), TWCC_SUCCESS);
    TW_UINT32 group = 0;
    // No source is open, so the call is refused and a single word is enough as data.
    EXPECT_EQ(host->call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &group), TWRC_FAILURE);
    // Another application asks: the status is source-wide.
    Host other(source->entry(), 6);
    EXPECT_EQ(other.status(), TWCC_SEQERROR);
}

// Each row names a triplet with its return code and the condition code it must leave behind. No
// row opens a source, so each one is answered without an instance.
TEST_F(EntryTest, StaticTripletsRowByRow) {
    TW_IDENTITY identity{};
    TW_STATUS status{};
    TW_ENTRYPOINT entry{};
    TW_UINT32 word = 0;
    struct Row {
        const char* what;
        TW_UINT32 dg;
        TW_UINT16 dat, msg;
        void* data;
        TW_UINT16 rc, cc;
    } rows[] = {
        {"DG_IMAGE", DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &word, TWRC_FAILURE, TWCC_SEQERROR},
        {"DG_AUDIO", DG_AUDIO, DAT_AUDIOINFO, MSG_GET, &word, TWRC_FAILURE, TWCC_SEQERROR},
        {"identity get, no data", DG_CONTROL, DAT_IDENTITY, MSG_GET, nullptr, TWRC_FAILURE, TWCC_BADVALUE},
        {"identity get", DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity, TWRC_SUCCESS, TWCC_SUCCESS},
        {"close without open", DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &identity, TWRC_SUCCESS, TWCC_SUCCESS},
        {"identity, other message", DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &identity, TWRC_FAILURE, TWCC_BADPROTOCOL},
        {"status set", DG_CONTROL, DAT_STATUS, MSG_SET, &status, TWRC_FAILURE, TWCC_BADPROTOCOL},
        {"status get, no data", DG_CONTROL, DAT_STATUS, MSG_GET, nullptr, TWRC_FAILURE, TWCC_BADVALUE},
        {"entry point get", DG_CONTROL, DAT_ENTRYPOINT, MSG_GET, &entry, TWRC_FAILURE, TWCC_BADPROTOCOL},
        {"entry point set, no data", DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, nullptr, TWRC_FAILURE, TWCC_BADVALUE},
        {"capability without open", DG_CONTROL, DAT_CAPABILITY, MSG_GET, &word, TWRC_FAILURE, TWCC_BADPROTOCOL},
        {"user interface without open", DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &word, TWRC_FAILURE,
         TWCC_BADPROTOCOL},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(host->call(row.dg, row.dat, row.msg, row.data), row.rc) << row.what;
        // Read directly after the call, because the status query itself succeeds and thereby
        // replaces the status with success.
        EXPECT_EQ(host->status(), row.cc) << row.what;
    }
    // DAT_STATUS / MSG_GET hands over the previous status.
    host->call(DG_CONTROL, DAT_IDENTITY, MSG_GET, nullptr);
    // Filled with 0xFFFF so that a field the source did not write would fail the comparisons
    // below.
    TW_STATUS got{0xFFFF, 0xFFFF};
    EXPECT_EQ(host->call(DG_CONTROL, DAT_STATUS, MSG_GET, &got), TWRC_SUCCESS);
    EXPECT_EQ(got.ConditionCode, TWCC_BADVALUE);
    EXPECT_EQ(got.Data, 0);
}

TEST_F(EntryTest, SourceIdentityKeepsTheCallersId) {
    TW_IDENTITY id;
    // The pattern makes visible whatever the source leaves unwritten. Id is set afterwards and is
    // the one field expected to survive.
    std::memset(&id, 0x5A, sizeof id);
    id.Id = 4242;
    // Asking for the identity needs no origin, unlike MSG_OPENDS.
    ASSERT_EQ(host->callNullOrigin(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    EXPECT_EQ(id.Id, 4242u);
    EXPECT_EQ(id.Version.MajorNum, 1);
    EXPECT_EQ(id.Version.MinorNum, 0);
    EXPECT_EQ(id.Version.Language, TWLG_ENGLISH);
    EXPECT_EQ(id.Version.Country, TWCY_USA);
    EXPECT_EQ(id.Version.Info[0], '\0');
    EXPECT_EQ(id.ProtocolMajor, 2);
    EXPECT_EQ(id.ProtocolMinor, 3);
    // DF_DS2 marks a TWAIN 2 source and shares this field with the data groups. DG_AUDIO is not
    // among them.
    EXPECT_EQ(id.SupportedGroups, DF_DS2 | DG_CONTROL | DG_IMAGE);
    EXPECT_STREQ(id.Manufacturer, "Quorlane");
    EXPECT_STREQ(id.ProductFamily, "QRLN TWAIN Data Source");
    EXPECT_STREQ(id.ProductName, "QRLN Orvik TWAIN");
    // The rest of each text field is zero.
    for (std::size_t i = std::strlen(id.Manufacturer); i < sizeof id.Manufacturer; ++i)
        EXPECT_EQ(id.Manufacturer[i], '\0') << i;
}

// The override is private, yet SetUp still reaches it through the virtual call. Both values are
// just too large for the 16-bit version fields.
class VersionEntryTest : public EntryTest {
    std::string extraConfig() override { return "major_ver = 70000\nminor_ver = 65537\n"; }
};

TEST_F(VersionEntryTest, VersionsKeepTheirLow16Bits) {
    TW_IDENTITY id{};
    ASSERT_EQ(host->call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    // 70000 - 65536 leaves 4464, and 65537 - 65536 leaves 1; the values are neither clamped nor
    // rejected.
    EXPECT_EQ(id.Version.MajorNum, 70000 & 0xFFFF);
    EXPECT_EQ(id.Version.MinorNum, 1);
}

TEST_F(EntryTest, OpenWithoutOriginOrDataLeavesNoInstance) {
    // With the entry point set, the refusals below can come only from the missing origin or data.
    ASSERT_EQ(host->setEntryPoint(), TWRC_SUCCESS);
    TW_IDENTITY src{};
    // The two cases differ in their condition code: a missing origin is a bad protocol, missing
    // data a bad value.
    EXPECT_EQ(host->callNullOrigin(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &src), TWRC_FAILURE);
    EXPECT_EQ(host->status(), TWCC_BADPROTOCOL);
    EXPECT_EQ(host->call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, nullptr), TWRC_FAILURE);
    EXPECT_EQ(host->status(), TWCC_BADVALUE);
    // Still no open source: capability calls are answered statically.
    TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(host->call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap), TWRC_FAILURE);
    EXPECT_EQ(host->status(), TWCC_BADPROTOCOL);
}

TEST_F(EntryTest, EachApplicationGetsItsOwnInstance) {
    ASSERT_EQ(host->setEntryPoint(), TWRC_SUCCESS);
    ASSERT_EQ(host->open(), TWRC_SUCCESS);
    // A different application id, so the source must keep a second instance beside the first.
    Host second(source->entry(), 9);
    ASSERT_EQ(second.open(), TWRC_SUCCESS);

    // An application with an open source gets the record passed at MSG_OPENDS.
    TW_IDENTITY seen{};
    ASSERT_EQ(host->call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &seen), TWRC_SUCCESS);
    // The id comes from the record the host passed when opening, which shows that the instance
    // answers here and not the static identity.
    EXPECT_EQ(seen.Id, host->source().Id);

    // A second MSG_OPENDS reaches the open instance, which refuses it.
    EXPECT_EQ(host->open(), TWRC_FAILURE);
    // The sequence error comes from the open instance; without one, the calls at the end of this
    // test give TWCC_BADPROTOCOL.
    EXPECT_EQ(host->status(), TWCC_SEQERROR);
    TW_PENDINGXFERS pending{};
    // The refused second opening must leave the first one usable.
    EXPECT_EQ(host->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);

    ASSERT_EQ(host->close(), TWRC_SUCCESS);
    // The other application's source is still open and bound.
    EXPECT_EQ(second.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
    ASSERT_EQ(second.close(), TWRC_SUCCESS);
    // With its instance gone, this application is back to the static answers.
    EXPECT_EQ(host->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_FAILURE);
    EXPECT_EQ(host->status(), TWCC_BADPROTOCOL);
}

TEST_F(EntryTest, MemoryFunctionsFromTheEntryPointStayAfterTheLastClose) {
    auto& memory = testhost::CountingMemory::instance();
    // The counting memory is one object for the whole process, so counts from earlier tests are
    // cleared first.
    memory.reset();
    // Set once only: the second opening below has to work with the functions handed over here.
    ASSERT_EQ(host->setEntryPoint(), TWRC_SUCCESS);
    ASSERT_EQ(host->open(), TWRC_SUCCESS);
    ASSERT_EQ(host->close(), TWRC_SUCCESS);
    ASSERT_EQ(host->open(), TWRC_SUCCESS);
    // Taken after the opening, so that only the capability call is measured.
    std::size_t before = memory.allocations();
    TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
    ASSERT_EQ(host->call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap), TWRC_SUCCESS);
    EXPECT_EQ(memory.allocations(), before + 1);
    // A live handle shows that the container came from the host's own allocator, not from some
    // other one.
    EXPECT_TRUE(memory.isLive(cap.hContainer));
    // The container belongs to the caller, who frees it with the same memory functions.
    testhost::CountingMemory::free(cap.hContainer);
    host->close();
}
