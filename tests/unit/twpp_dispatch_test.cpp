// Triplet dispatch and the state machine of the source object, driven
// through call() on two doubles: Bare keeps every default handler, Probe
// overrides the handlers this data source supports and records which ran.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "twpp/twpp.h"
#include "twpp_test_memory.h"

using Twpp::Capability;
using Twpp::Result;

namespace {

// What MSG_ENABLEDS asks the engine entry; each test sets its own answer.
std::function<bool()> enabledElsewhere = [] { return false; };

// Base shared by the test doubles. The derived type passes itself as Self, and this layer opens up
// what the tests need from the source object: it can place the object in a chosen state without
// any triplets and can read the stored source identity.
template <class Self>
struct Settable : Twpp::SourceFromThis<Self, 0> {
    // The global is looked up on each call, so a test can install a new answer after the source
    // object has been built.
    static bool anotherSourceEnabled() { return enabledElsewhere(); }
    // Writes the state directly: no handler runs and nothing is checked. Tests use it to start in
    // state 6, for example, without opening and enabling first.
    void force(TW_UINT16 s) { this->state = s; }
    // Returns a reference to the stored identity, not a snapshot, so a later call() shows through
    // it.
    const TW_IDENTITY& source() const { return this->sourceId; }
};

// With no overrides, a BadProtocol answer to an admitted triplet means the call got as far as a
// default handler, while SeqError means the state test stopped it earlier.
struct Bare : Settable<Bare> {};

struct Probe : Settable<Probe> {
    // Names in the order the handlers ran. The first belongs to the triplet that was sent; a
    // second appears when the framework makes an inner call, as with xferGroupGet after
    // pendingXfersEnd.
    std::vector<std::string> ran;
    // Keyed by the exact name each override passes to answer(). A misspelt key raises no error:
    // the handler simply answers success.
    std::map<std::string, Result> answers;       // default: success
    // Runs inside the handler, after the call is recorded and before the answer is looked up. If
    // it throws, the name stays in ran and no answer is returned.
    std::function<void(const std::string&)> during;  // side effects: throw, move the state
    TW_UINT32 group = DG_IMAGE;                  // what xferGroupGet answers
    TW_UINT16 countAfterEnd = 0;                 // what pendingXfersEnd leaves in Count
    // Address given to the handler that ran last, compared but not dereferenced. Handlers without
    // a data argument set it back to null, and an inner call replaces the address from the outer
    // one.
    const void* lastData = nullptr;
    // Value of the framework's global while the handler was running. It has to be captured there,
    // since the global is null again once call() returns.
    TW_HANDLE appContainerSeen = nullptr;

    // Common body of the overrides. Everything is recorded before the side effect runs, so a test
    // can still see which handler was reached and with what data when that side effect throws.
    Result answer(const char* name, const void* data = nullptr) {
        ran.push_back(name);
        lastData = data;
        appContainerSeen = Twpp::appContainer;
        // An empty std::function throws when called, so the hook is tested first; otherwise each
        // plain answer would turn into an exception.
        if (during) during(name);
        // find() leaves the map as it is when the name has no entry, and that missing entry is
        // what stands for success.
        auto it = answers.find(name);
        return it == answers.end() ? Twpp::success() : it->second;
    }

    Result capabilityGet(TW_IDENTITY&, Capability& d) override { return answer("capabilityGet", &d); }
    Result capabilityGetCurrent(TW_IDENTITY&, Capability& d) override { return answer("capabilityGetCurrent", &d); }
    Result capabilityGetDefault(TW_IDENTITY&, Capability& d) override { return answer("capabilityGetDefault", &d); }
    Result capabilityQuerySupport(TW_IDENTITY&, Capability& d) override {
        return answer("capabilityQuerySupport", &d);
    }
    Result capabilityReset(TW_IDENTITY&, Capability& d) override { return answer("capabilityReset", &d); }
    Result capabilityResetAll(TW_IDENTITY&) override { return answer("capabilityResetAll"); }
    Result capabilitySet(TW_IDENTITY&, Capability& d) override { return answer("capabilitySet", &d); }
    Result eventProcess(TW_IDENTITY&, TW_EVENT& d) override { return answer("eventProcess", &d); }
    Result identityOpenDs(TW_IDENTITY&) override { return answer("identityOpenDs"); }
    Result identityCloseDs(TW_IDENTITY&) override { return answer("identityCloseDs"); }
    Result pendingXfersGet(TW_IDENTITY&, TW_PENDINGXFERS& d) override { return answer("pendingXfersGet", &d); }
    Result pendingXfersEnd(TW_IDENTITY&, TW_PENDINGXFERS& d) override {
        // Written before the answer is made, so the framework finds this count in the record when
        // it picks the next state. The value that the test passed in is overwritten.
        d.Count = countAfterEnd;
        return answer("pendingXfersEnd", &d);
    }
    Result pendingXfersReset(TW_IDENTITY&, TW_PENDINGXFERS& d) override { return answer("pendingXfersReset", &d); }
    Result setupMemXferGet(TW_IDENTITY&, TW_SETUPMEMXFER& d) override { return answer("setupMemXferGet", &d); }
    Result userInterfaceDisable(TW_IDENTITY&, TW_USERINTERFACE& d) override {
        return answer("userInterfaceDisable", &d);
    }
    Result userInterfaceEnable(TW_IDENTITY&, TW_USERINTERFACE& d) override {
        return answer("userInterfaceEnable", &d);
    }
    Result userInterfaceEnableUiOnly(TW_IDENTITY&, TW_USERINTERFACE& d) override {
        return answer("userInterfaceEnableUiOnly", &d);
    }
    Result xferGroupGet(TW_IDENTITY&, TW_UINT32& d) override {
        // The group is stored even when the prepared answer is a failure. That lets a test show
        // that a refused query's value is ignored: DG_AUDIO with a failure still ends in state 5.
        d = group;
        return answer("xferGroupGet", &d);
    }
    Result imageInfoGet(TW_IDENTITY&, TW_IMAGEINFO& d) override { return answer("imageInfoGet", &d); }
    Result imageLayoutGet(TW_IDENTITY&, TW_IMAGELAYOUT& d) override { return answer("imageLayoutGet", &d); }
    Result imageLayoutGetDefault(TW_IDENTITY&, TW_IMAGELAYOUT& d) override {
        return answer("imageLayoutGetDefault", &d);
    }
    Result imageLayoutSet(TW_IDENTITY&, TW_IMAGELAYOUT& d) override { return answer("imageLayoutSet", &d); }
    Result imageLayoutReset(TW_IDENTITY&, TW_IMAGELAYOUT& d) override { return answer("imageLayoutReset", &d); }
    Result imageMemXferGet(TW_IDENTITY&, TW_IMAGEMEMXFER& d) override { return answer("imageMemXferGet", &d); }
    Result imageNativeXferGet(TW_IDENTITY&, TW_HANDLE& d) override { return answer("imageNativeXferGet", &d); }
    // The four transfers this source refuses, overridden here only to see
    // the framework's moves after them.
    Result imageFileXferGet(TW_IDENTITY&) override { return answer("imageFileXferGet"); }
    Result imageMemFileXferGet(TW_IDENTITY&, TW_IMAGEMEMXFER& d) override {
        return answer("imageMemFileXferGet", &d);
    }
    Result audioFileXferGet(TW_IDENTITY&) override { return answer("audioFileXferGet"); }
    Result audioNativeXferGet(TW_IDENTITY&, TW_HANDLE& d) override { return answer("audioNativeXferGet", &d); }
};

// Room for any record a triplet carries; zeroed, except that a capability
// gets a container handle so MSG_SET passes the framework's test.
struct Data {
    // The alignment suits the handles and pointers inside the records that are laid over these
    // bytes.
    alignas(8) unsigned char bytes[256] = {};
    Data() = default;
    // Types other than DAT_CAPABILITY keep the all-zero record, whose address is still non-null
    // and so passes as data.
    explicit Data(TW_UINT16 dat) {
        if (dat == DAT_CAPABILITY) {
            auto* cap = reinterpret_cast<TW_CAPABILITY*>(bytes);
            cap->Cap = ICAP_PIXELTYPE;
            cap->ConType = TWON_ONEVALUE;
            // An invented non-null handle is enough here because the overrides in Probe do not
            // open the container. It must not reach code that locks or frees it.
            cap->hContainer = reinterpret_cast<TW_HANDLE>(0x5150);
        }
    }
    void* get() { return bytes; }
};

// Fields other than Id and ProductName are zero. The tests tell identities apart by Id, so each
// identity in one test needs its own number.
TW_IDENTITY application(TW_UINT32 id) {
    TW_IDENTITY a{};
    a.Id = id;
    std::strcpy(a.ProductName, "Host");
    return a;
}

// The TWAIN states a source can be in: 3 not yet open, 4 open, 5 enabled, 6 transfer ready, 7
// transferring. States 1 and 2 come before the source manager is open and do not concern a source.
constexpr std::initializer_list<TW_UINT16> allStates = {3, 4, 5, 6, 7};
// Chosen so that each kind of move has an answer that causes it and others that do not: enabling
// moves on success and check status, most image transfers on transfer done, and failure moves
// nothing in the table.
constexpr std::initializer_list<TW_UINT16> answerCodes = {TWRC_SUCCESS, TWRC_FAILURE, TWRC_CHECKSTATUS,
                                                          TWRC_XFERDONE};

// ---- The state tables, written out as the TWAIN state machine states them.

struct Expect {
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
    // States in which the triplet gets past the state test. In the others the expected answer is
    // SeqError and no handler may run.
    std::vector<TW_UINT16> admitted;
    const char* handler;                  // Probe override; null: refusal or framework
    // Empty when the triplet leaves the state alone whatever the answer is. The field after it is
    // then 0 and is not used.
    std::vector<TW_UINT16> moveAnswers;  // return codes that move...
    TW_UINT16 to;                         // ...to this state
    // Left out of most rows, which makes it false. Together with a null handler, false means that
    // the default handler refuses with BadProtocol.
    bool framework = false;               // answered by the framework itself (success)
};

const std::vector<TW_UINT16> any = {3, 4, 5, 6, 7};
const std::vector<TW_UINT16> s4 = {4};
const std::vector<TW_UINT16> s4to6 = {4, 5, 6};

// Built on first use and shared by reference, so the nested loops can ask for it again at no cost.
// To read a row, take MSG_DISABLEDS: it is admitted in 5 only, runs userInterfaceDisable, and
// moves to 4 after TWRC_SUCCESS; after any other answer it stays in 5. A new triplet belongs here,
// because the three table tests take their cases from these rows.
const std::vector<Expect>& stateTable() {
    static const std::vector<Expect> rows = {
        {DG_CONTROL, DAT_CAPABILITY, MSG_GET, any, "capabilityGet", {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, any, "capabilityGetCurrent", {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT, any, "capabilityGetDefault", {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_GETHELP, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_GETLABEL, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_GETLABELENUM, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, any, "capabilityQuerySupport", {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_RESET, s4, "capabilityReset", {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, s4, "capabilityResetAll", {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_SET, s4, "capabilitySet", {}, 0},
        {DG_CONTROL, DAT_CAPABILITY, MSG_SETCONSTRAINT, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_DEVICEEVENT, MSG_GET, any, nullptr, {}, 0},
        {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, {5, 6, 7}, "eventProcess", {}, 0},
        {DG_CONTROL, DAT_IDENTITY, MSG_GET, any, nullptr, {}, 0, true},
        {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, {3}, "identityOpenDs", {TWRC_SUCCESS}, 4},
        {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, s4, "identityCloseDs", {TWRC_SUCCESS}, 3},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_AUTOMATICCAPTUREDIRECTORY, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_CHANGEDIRECTORY, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_COPY, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_CREATEDIRECTORY, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_DELETE, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_FORMATMEDIA, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_GETCLOSE, s4to6, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_GETFIRSTFILE, s4to6, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_GETINFO, any, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_GETNEXTFILE, s4to6, nullptr, {}, 0},
        {DG_CONTROL, DAT_FILESYSTEM, MSG_RENAME, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_PASSTHRU, MSG_PASSTHRU, any, nullptr, {}, 0},
        {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, {4, 5, 6, 7}, "pendingXfersGet", {}, 0},
        // Count 0 and an image transfer group: both end in 5.
        {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, {6, 7}, "pendingXfersEnd", {TWRC_SUCCESS}, 5},
        {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, {6}, "pendingXfersReset", {TWRC_SUCCESS}, 5},
        {DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, {6}, nullptr, {}, 0},
        {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, s4to6, nullptr, {}, 0},
        {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, s4to6, nullptr, {}, 0},
        {DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, s4to6, nullptr, {}, 0},
        {DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, s4, nullptr, {}, 0},
        {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, s4to6, "setupMemXferGet", {}, 0},
        {DG_CONTROL, DAT_STATUS, MSG_GET, any, nullptr, {}, 0, true},
        {DG_CONTROL, DAT_STATUSUTF8, MSG_GET, any, nullptr, {}, 0},
        {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, {5}, "userInterfaceDisable", {TWRC_SUCCESS}, 4},
        {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, s4, "userInterfaceEnable", {TWRC_SUCCESS, TWRC_CHECKSTATUS}, 5},
        {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, s4, "userInterfaceEnableUiOnly", {TWRC_SUCCESS}, 5},
        {DG_CONTROL, DAT_XFERGROUP, MSG_GET, s4to6, "xferGroupGet", {}, 0},
        {DG_CONTROL, DAT_XFERGROUP, MSG_SET, {6}, nullptr, {}, 0},

        {DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, {7}, nullptr, {}, 0},
        {DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, s4, nullptr, {}, 0},
        {DG_IMAGE, DAT_GRAYRESPONSE, MSG_RESET, s4, nullptr, {}, 0},
        {DG_IMAGE, DAT_ICCPROFILE, MSG_GET, {6, 7}, nullptr, {}, 0},
        {DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, {6}, "imageFileXferGet", {TWRC_XFERDONE}, 7},
        {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, {6, 7}, "imageInfoGet", {}, 0},
        {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, s4to6, "imageLayoutGet", {}, 0},
        {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, s4to6, "imageLayoutGetDefault", {}, 0},
        {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, s4, "imageLayoutSet", {}, 0},
        {DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, s4, "imageLayoutReset", {}, 0},
        {DG_IMAGE, DAT_IMAGEMEMFILEXFER, MSG_GET, {6}, "imageMemFileXferGet", {TWRC_XFERDONE}, 7},
        {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, {6, 7}, "imageMemXferGet", {TWRC_SUCCESS, TWRC_XFERDONE}, 7},
        {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {6}, "imageNativeXferGet", {TWRC_XFERDONE}, 7},
        {DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_GET, s4to6, nullptr, {}, 0},
        {DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_GETDEFAULT, s4to6, nullptr, {}, 0},
        {DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_SET, s4, nullptr, {}, 0},
        {DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_RESET, s4, nullptr, {}, 0},
        {DG_IMAGE, DAT_PALETTE8, MSG_GET, s4to6, nullptr, {}, 0},
        {DG_IMAGE, DAT_PALETTE8, MSG_GETDEFAULT, s4to6, nullptr, {}, 0},
        {DG_IMAGE, DAT_PALETTE8, MSG_SET, s4, nullptr, {}, 0},
        {DG_IMAGE, DAT_PALETTE8, MSG_RESET, s4, nullptr, {}, 0},
        {DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, s4, nullptr, {}, 0},
        {DG_IMAGE, DAT_RGBRESPONSE, MSG_RESET, s4, nullptr, {}, 0},

        {DG_AUDIO, DAT_AUDIOFILEXFER, MSG_GET, {6}, "audioFileXferGet", {TWRC_XFERDONE}, 7},
        {DG_AUDIO, DAT_AUDIOINFO, MSG_GET, {6, 7}, nullptr, {}, 0},
        {DG_AUDIO, DAT_AUDIONATIVEXFER, MSG_GET, {6}, "audioNativeXferGet", {TWRC_SUCCESS}, 7},
    };
    return rows;
}

// An empty list contains nothing, so a row without move answers is expected to keep its state.
bool contains(const std::vector<TW_UINT16>& v, TW_UINT16 x) {
    for (TW_UINT16 i : v)
        if (i == x) return true;
    return false;
}

// Label for failure messages, needed because one test body covers the whole table. DG_CONTROL,
// DAT_CAPABILITY, MSG_GET in state 3 gives "DG 1 DAT 0x0001 MSG 0x0001 in state 3", well within
// the buffer.
std::string rowName(const Expect& e, TW_UINT16 s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "DG %u DAT 0x%04X MSG 0x%04X in state %u", unsigned(e.dg), e.dat, e.msg, s);
    return buf;
}

// Two globals are shared between tests, the enabled-elsewhere answer and the framework's
// appContainer. The fixture puts both in a known condition before each test and looks at the
// second again afterwards.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        enabledElsewhere = [] { return false; };
        Twpp::appContainer = nullptr;
    }
    void TearDown() override {
        // A test may have installed a lambda that captures its own locals by reference. Those are
        // gone by now, so the function must be replaced before anything calls it again.
        enabledElsewhere = [] { return false; };
        // Checked after every test: a handle left here would be taken by a later call for its own
        // container.
        EXPECT_EQ(Twpp::appContainer, nullptr) << "appContainer outlived its call";
    }
    // The calling application. The identity tests look for its Id, 7, in the source's stored copy.
    TW_IDENTITY app = application(7);
};

}  // namespace

// ---- Row by row ---------------------------------------------------------

// Every row, in every state: refused with SeqError outside its states;
// inside, the default handler refuses with BadProtocol and moves nothing.
TEST_F(Dispatch, EveryRowWithDefaultHandlers) {
    for (const Expect& e : stateTable()) {
        for (TW_UINT16 s : allStates) {
            // A new object for each state, so that one case cannot affect the next.
            Bare ds;
            ds.force(s);
            Data data(e.dat);
            const Result r = ds.call(&app, e.dg, e.dat, e.msg, data.get());
            // The order of the choices matters: the state is judged first, even for triplets the
            // framework answers itself. MSG_ENABLEDS in 5 expects SeqError, in 4 it expects
            // BadProtocol from the default handler, and DAT_STATUS MSG_GET expects success in all
            // five states.
            const Result expected = !contains(e.admitted, s) ? Twpp::seqError()
                                    : e.framework            ? Twpp::success()
                                                             : Twpp::badProtocol();
            EXPECT_EQ(r, expected) << rowName(e, s);
            EXPECT_EQ(ds.currentState(), s) << rowName(e, s);
        }
    }
}

// Every row with an override, in every state and for each return code: the
// handler runs only where admitted, its answer passes unchanged, and the
// state moves only after the answers the row names.
TEST_F(Dispatch, EveryRowWithOverridesAndItsMoves) {
    for (const Expect& e : stateTable()) {
        // Rows without an override have no answer to vary; the test with default handlers already
        // covers them.
        if (e.handler == nullptr) continue;
        for (TW_UINT16 s : allStates) {
            for (TW_UINT16 rc : answerCodes) {
                Probe ds;
                ds.force(s);
                // Every code but success carries the same condition code, which gives the
                // handler's answer a full code and status pair to compare with what call()
                // returns.
                const Result given = Twpp::result(rc, rc == TWRC_SUCCESS ? TWCC_SUCCESS : TWCC_BUMMER);
                ds.answers[e.handler] = given;
                Data data(e.dat);
                const Result r = ds.call(&app, e.dg, e.dat, e.msg, data.get());
                const std::string what = rowName(e, s) + " answering " + std::to_string(rc);
                if (!contains(e.admitted, s)) {
                    EXPECT_EQ(r, Twpp::seqError()) << what;
                    EXPECT_TRUE(ds.ran.empty()) << what;
                    EXPECT_EQ(ds.currentState(), s) << what;
                    // The remaining checks assume that the handler ran, which a refused call rules
                    // out.
                    continue;
                }
                // Must be an ASSERT: front() on an empty vector is undefined behaviour, so the
                // test cannot go on without an entry.
                ASSERT_FALSE(ds.ran.empty()) << what;
                // Only the first name is compared, because ending or resetting transfers in state
                // 6 makes the framework run xferGroupGet as well.
                EXPECT_EQ(ds.ran.front(), e.handler) << what;
                EXPECT_EQ(r, given) << what;
                // MSG_ENABLEDS from 4 shows both branches: check status is among its move answers
                // and gives 5, while transfer done is not and leaves 4. A memory transfer already
                // in 7 gives 7 either way.
                const TW_UINT16 after = contains(e.moveAnswers, rc) ? e.to : s;
                EXPECT_EQ(ds.currentState(), after) << what;
            }
        }
    }
}

// A message that no row of its data argument type lists is BadProtocol in
// every state, except where the dispatcher tests "state 4" first.
TEST_F(Dispatch, UnlistedMessagesAreBadProtocol) {
    // Messages from many argument types are mixed on purpose, so that each type is mostly sent
    // messages that are valid for some other type.
    const TW_UINT16 messages[] = {MSG_NULL,       MSG_GET,         MSG_GETCURRENT,  MSG_GETDEFAULT,
                                  MSG_GETFIRST,   MSG_GETNEXT,     MSG_SET,         MSG_RESET,
                                  MSG_QUERYSUPPORT, MSG_GETHELP,   MSG_GETLABEL,    MSG_GETLABELENUM,
                                  MSG_SETCONSTRAINT, MSG_XFERREADY, MSG_CLOSEDSREQ, MSG_OPENDS,
                                  MSG_CLOSEDS,    MSG_USERSELECT,  MSG_DISABLEDS,   MSG_ENABLEDS,
                                  MSG_ENABLEDSUIONLY, MSG_PROCESSEVENT, MSG_ENDXFER, MSG_STOPFEEDER,
                                  MSG_GETINFO,    MSG_COPY,        MSG_PASSTHRU,    MSG_RESETALL,
                                  0x7FFF};
    struct Type {
        TW_UINT32 dg;
        TW_UINT16 dat;
        // True for the types whose dispatch looks at the state before the message, which changes
        // the refusal expected outside state 4.
        bool stateFirst;
    };
    std::vector<Type> types;
    for (const Expect& e : stateTable()) {
        bool seen = false;
        // Reduces the table to one entry for each pair of group and type; the eleven capability
        // rows give one entry. The group is part of the key, since a type is only valid within its
        // group.
        for (const Type& t : types) seen = seen || (t.dg == e.dg && t.dat == e.dat);
        if (!seen)
            types.push_back({e.dg, e.dat,
                             e.dat == DAT_CUSTOMDSDATA || e.dat == DAT_GRAYRESPONSE || e.dat == DAT_RGBRESPONSE});
    }
    for (const Type& t : types) {
        for (TW_UINT16 msg : messages) {
            bool listed = false;
            // Messages that have a row for this type are left out here, whether or not Probe
            // overrides their handler.
            for (const Expect& e : stateTable()) listed = listed || (e.dg == t.dg && e.dat == t.dat && e.msg == msg);
            if (listed) continue;
            for (TW_UINT16 s : allStates) {
                Probe ds;
                ds.force(s);
                Data data(t.dat);
                const Result r = ds.call(&app, t.dg, t.dat, msg, data.get());
                // MSG_RESET on DAT_CUSTOMDSDATA shows the difference: SeqError in 5 but
                // BadProtocol in 4. For a type that tests the message first, both states give
                // BadProtocol.
                const Result expected = t.stateFirst && s != 4 ? Twpp::seqError() : Twpp::badProtocol();
                // std::hex stays in force on a stream, so std::dec is needed before the state
                // number.
                EXPECT_EQ(r, expected) << "DAT 0x" << std::hex << t.dat << " MSG 0x" << msg << std::dec
                                       << " state " << s;
                // An unlisted message must not fall through to one of the overridden handlers.
                EXPECT_TRUE(ds.ran.empty());
            }
        }
    }
}

// ---- Groups, types and data ---------------------------------------------

TEST_F(Dispatch, GroupsTypesAndNullData) {
    // One buffer serves all the cases because each of them expects a refusal, so none fills it
    // with an answer.
    Data data;
    struct Case {
        const char* name;
        // The group is matched as a whole value, not bit by bit. DG_CONTROL | DG_IMAGE is 3 and is
        // refused, although DAT_IMAGEINFO with MSG_GET would be admitted in state 6 under DG_IMAGE
        // alone.
        TW_UINT32 dg;
        TW_UINT16 dat;
        TW_UINT16 msg;
        TW_UINT16 state;
        // Pairs of cases with and without data show which test comes first. DAT_PARENT answers
        // BadValue for null data and BadProtocol otherwise, so the data is tested before the type
        // is refused. File transfers carry no record, so null is no error there: state 6 reaches
        // the default handler and state 5 gives SeqError.
        bool withData;
        Result expected;
    } cases[] = {
        {"group 3 is no group", DG_CONTROL | DG_IMAGE, DAT_IMAGEINFO, MSG_GET, 6, true, Twpp::badProtocol()},
        {"group 0", 0, DAT_STATUS, MSG_GET, 4, true, Twpp::badProtocol()},
        {"group 8", 8, DAT_STATUS, MSG_GET, 4, true, Twpp::badProtocol()},
        {"DAT_PARENT without data", DG_CONTROL, DAT_PARENT, MSG_GET, 4, false, Twpp::badValue()},
        {"DAT_PARENT with data", DG_CONTROL, DAT_PARENT, MSG_GET, 4, true, Twpp::badProtocol()},
        {"DAT_NULL without data", DG_CONTROL, DAT_NULL, MSG_XFERREADY, 5, false, Twpp::badValue()},
        {"DAT_NULL with data", DG_CONTROL, DAT_NULL, MSG_XFERREADY, 5, true, Twpp::badProtocol()},
        {"DAT_CALLBACK2 without data", DG_CONTROL, DAT_CALLBACK2, MSG_GET, 4, false, Twpp::badValue()},
        {"DAT_CALLBACK2 with data", DG_CONTROL, DAT_CALLBACK2, MSG_GET, 4, true, Twpp::badProtocol()},
        {"type 0x000B", DG_CONTROL, 0x000B, MSG_GET, 4, true, Twpp::badProtocol()},
        {"DAT_CALLBACK", DG_CONTROL, DAT_CALLBACK, MSG_GET, 4, true, Twpp::badProtocol()},
        {"DAT_ENTRYPOINT reaching an open source", DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, 4, true,
         Twpp::badProtocol()},
        {"control status without data", DG_CONTROL, DAT_STATUS, MSG_GET, 4, false, Twpp::badValue()},
        {"image file transfer without data in 6", DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, 6, false,
         Twpp::badProtocol()},
        {"image file transfer without data in 5", DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, 5, false, Twpp::seqError()},
        {"image info without data", DG_IMAGE, DAT_IMAGEINFO, MSG_GET, 6, false, Twpp::badValue()},
        {"DAT_CIECOLOR without data", DG_IMAGE, DAT_CIECOLOR, MSG_GET, 6, false, Twpp::badValue()},
        {"DAT_CIECOLOR with data", DG_IMAGE, DAT_CIECOLOR, MSG_GET, 6, true, Twpp::badProtocol()},
        {"DAT_FILTER", DG_IMAGE, DAT_FILTER, MSG_GET, 4, true, Twpp::badProtocol()},
        {"control type in the image group", DG_IMAGE, DAT_STATUS, MSG_GET, 4, true, Twpp::badProtocol()},
        {"audio file transfer without data in 6", DG_AUDIO, DAT_AUDIOFILEXFER, MSG_GET, 6, false,
         Twpp::badProtocol()},
        {"audio info without data", DG_AUDIO, DAT_AUDIOINFO, MSG_GET, 6, false, Twpp::badValue()},
        {"image type in the audio group", DG_AUDIO, DAT_IMAGEINFO, MSG_GET, 6, true, Twpp::badProtocol()},
        {"custom data GETFIRST in 5 tests the state first", DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GETFIRST, 5, true,
         Twpp::seqError()},
        {"custom data GETFIRST in 4", DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GETFIRST, 4, true, Twpp::badProtocol()},
        {"transfer group GETFIRST in 5 tests the message first", DG_CONTROL, DAT_XFERGROUP, MSG_GETFIRST, 5, true,
         Twpp::badProtocol()},
        {"gray response GET in 6", DG_IMAGE, DAT_GRAYRESPONSE, MSG_GET, 6, true, Twpp::seqError()},
        {"rgb response GET in 5", DG_IMAGE, DAT_RGBRESPONSE, MSG_GET, 5, true, Twpp::seqError()},
        {"image layout GETCURRENT", DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETCURRENT, 4, true, Twpp::badProtocol()},
    };
    for (auto& c : cases) {
        Bare ds;
        ds.force(c.state);
        EXPECT_EQ(ds.call(&app, c.dg, c.dat, c.msg, c.withData ? data.get() : nullptr), c.expected) << c.name;
        // A refusal must leave the source in the state it was in, whichever test caused it.
        EXPECT_EQ(ds.currentState(), c.state) << c.name;
    }
}

TEST_F(Dispatch, NullOriginIsRefusedBeforeAnything) {
    Probe ds;
    ds.force(4);
    // The rest of the call is valid: the triplet is admitted in 4, has data and has an override.
    // The null origin is therefore the only reason left for the refusal.
    Data data(DAT_CAPABILITY);
    EXPECT_EQ(ds.call(nullptr, DG_CONTROL, DAT_CAPABILITY, MSG_GET, data.get()), Twpp::badProtocol());
    EXPECT_TRUE(ds.ran.empty());
}

// Fixes the order state, container, handler. MSG_SET without a container is BadValue in 4 but
// SeqError in 5, because there the state test answers first. MSG_GET needs no container and runs
// its handler without one.
TEST_F(Dispatch, CapabilityContainerTestsComeAfterTheState) {
    struct Case {
        const char* name;
        TW_UINT16 msg;
        TW_UINT16 state;
        bool container;
        Result expected;
        // Needed beside the result, since the same refusal can come from different places. It
        // shows whether an override of Probe was reached; MSG_SETCONSTRAINT has none, so with a
        // container its BadProtocol comes from the default handler.
        bool handlerRuns;
    } cases[] = {
        {"SET without container in 4", MSG_SET, 4, false, Twpp::badValue(), false},
        {"SET without container in 5", MSG_SET, 5, false, Twpp::seqError(), false},
        {"SET with container in 4", MSG_SET, 4, true, Twpp::success(), true},
        {"SETCONSTRAINT without container in 4", MSG_SETCONSTRAINT, 4, false, Twpp::badValue(), false},
        {"SETCONSTRAINT with container in 4", MSG_SETCONSTRAINT, 4, true, Twpp::badProtocol(), false},
        {"GET without container in 6", MSG_GET, 6, false, Twpp::success(), true},
        {"GETFIRST in 4", MSG_GETFIRST, 4, true, Twpp::badProtocol(), false},
        {"GETNEXT in 7", MSG_GETNEXT, 7, true, Twpp::badProtocol(), false},
    };
    for (auto& c : cases) {
        Probe ds;
        ds.force(c.state);
        TW_CAPABILITY cap{ICAP_PIXELTYPE, TWON_ONEVALUE, c.container ? reinterpret_cast<TW_HANDLE>(0x77) : nullptr};
        EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_CAPABILITY, c.msg, &cap), c.expected) << c.name;
        EXPECT_EQ(!ds.ran.empty(), c.handlerRuns) << c.name;
    }
}

// A handler must work on the caller's own record, because that is where the application reads the
// answer. Comparing addresses catches a framework that passes a copy.
TEST_F(Dispatch, CapabilityHandlersGetTheApplicationsRecordInPlace) {
    Probe ds;
    ds.force(4);
    TW_CAPABILITY cap{ICAP_PIXELTYPE, TWON_ONEVALUE, reinterpret_cast<TW_HANDLE>(0x77)};
    ds.call(&app, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap);
    EXPECT_EQ(ds.lastData, static_cast<const void*>(&cap));
    // While the handler runs, the global holds the handle that came in with the record; afterwards
    // it is null.
    EXPECT_EQ(ds.appContainerSeen, reinterpret_cast<TW_HANDLE>(0x77));
    EXPECT_EQ(Twpp::appContainer, nullptr);

    // The native transfer is admitted only in 6. Its handler answers plain success here, which
    // does not count as a finished transfer, so the source is still in 6 for the image info call
    // below.
    ds.force(6);
    TW_HANDLE native = reinterpret_cast<TW_HANDLE>(0x99);
    ds.call(&app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &native);
    EXPECT_EQ(ds.lastData, static_cast<const void*>(&native));
    // For a native transfer the data argument is the handle itself, and its value is published the
    // same way as a capability's container.
    EXPECT_EQ(ds.appContainerSeen, native);

    TW_IMAGEINFO info{};
    ds.call(&app, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    // Image info carries no handle. Null here shows that the handle of the previous transfer was
    // not carried over into this call.
    EXPECT_EQ(ds.appContainerSeen, nullptr);
}

// ---- Identity and status -------------------------------------------------

TEST_F(Dispatch, OpenCopiesBothIdentitiesAndGetAnswersThem) {
    Probe ds;
    EXPECT_EQ(ds.currentState(), 3);
    EXPECT_EQ(ds.lastStatusValue().ConditionCode, TWCC_BUMMER);
    TW_IDENTITY initial;
    // memset clears any padding too, which matters because the structures are compared byte for
    // byte with memcmp.
    std::memset(&initial, 0, sizeof initial);
    initial.Version.Language = 2;
    initial.Version.Country = 44;
    initial.ProtocolMajor = 2;
    initial.ProtocolMinor = 3;
    initial.SupportedGroups = 0x40000001;
    EXPECT_EQ(std::memcmp(&ds.source(), &initial, sizeof initial), 0);
    EXPECT_EQ(std::memcmp(&ds.applicationIdentity(), &initial, sizeof initial), 0);

    TW_IDENTITY passed = application(42);
    std::strcpy(passed.ProductName, "Source as the manager knows it");
    EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &passed), Twpp::success());
    EXPECT_EQ(ds.currentState(), 4);
    EXPECT_EQ(std::memcmp(&ds.applicationIdentity(), &app, sizeof app), 0);
    EXPECT_EQ(std::memcmp(&ds.source(), &passed, sizeof passed), 0);

    // Identity MSG_GET is admitted in every state; state 7 is tried as the one furthest from the
    // open call.
    ds.force(7);
    TW_IDENTITY got{};
    EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_IDENTITY, MSG_GET, &got), Twpp::success());
    EXPECT_EQ(std::memcmp(&got, &passed, sizeof got), 0);

    // A second open reaches a source that is not in 3: refused, identities kept.
    ds.force(4);
    TW_IDENTITY other = application(99);
    // Both arguments differ from the stored ones, so the Id checks below would notice if either
    // were copied before the state test refused the call.
    TW_IDENTITY otherApp = application(100);
    EXPECT_EQ(ds.call(&otherApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &other), Twpp::seqError());
    EXPECT_EQ(ds.applicationIdentity().Id, 7u);
    EXPECT_EQ(ds.source().Id, 42u);
    EXPECT_EQ(ds.currentState(), 4);
}

// The identities are copied before the handler runs, so that it can use them, and are not rolled
// back when it refuses or throws. Only the move to state 4 depends on success.
TEST_F(Dispatch, FailedOpenKeepsTheCopiesAndStaysInThree) {
    struct Case {
        const char* name;
        // Null selects the case where the handler returns a refusal; otherwise the function is run
        // inside the handler and throws.
        std::function<void()> fail;
        Result expected;
    } cases[] = {
        {"refusal", nullptr, Twpp::failure(TWCC_OPERATIONERROR)},
        {"out of memory", [] { throw std::bad_alloc(); }, Twpp::lowMemory()},
        {"any other exception", [] { throw std::runtime_error("boom"); }, Twpp::bummer()},
        {"framework base exception is no capability error", [] { throw Twpp::Exception(); }, Twpp::bummer()},
        {"capability exception", [] { throw Twpp::ItemTypeException(); }, Twpp::badValue()},
    };
    for (auto& c : cases) {
        Probe ds;
        if (c.fail)
            ds.during = [&](const std::string&) { c.fail(); };
        else
            ds.answers["identityOpenDs"] = c.expected;
        TW_IDENTITY passed = application(42);
        EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &passed), c.expected) << c.name;
        EXPECT_EQ(ds.currentState(), 3) << c.name;
        // The copies made ahead of the handler survive both kinds of failure: Id 7 from the origin
        // and 42 from the passed record.
        EXPECT_EQ(ds.applicationIdentity().Id, 7u) << c.name;
        EXPECT_EQ(ds.source().Id, 42u) << c.name;
    }
}

TEST_F(Dispatch, StatusReportsThePreviousCallOnce) {
    // The engine entry stores every answer's status; do the same here.
    Probe ds;
    ds.force(4);
    // Stores the status after call() has returned. During a status query the source therefore
    // still holds the status of the call before it.
    auto send = [&](TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
        Result r = ds.call(&app, dg, dat, msg, data);
        ds.setLastStatus(r.status);
        return r;
    };
    EXPECT_EQ(ds.lastStatusValue().ConditionCode, TWCC_BUMMER);
    TW_IMAGEINFO info{};
    // Image info is refused in state 4, which leaves a sequence error as the last status for the
    // query that follows.
    EXPECT_EQ(send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), Twpp::seqError());
    TW_STATUS status{};
    EXPECT_EQ(send(DG_CONTROL, DAT_STATUS, MSG_GET, &status), Twpp::success());
    EXPECT_EQ(status.ConditionCode, TWCC_SEQERROR);
    EXPECT_EQ(send(DG_CONTROL, DAT_STATUS, MSG_GET, &status), Twpp::success());
    // The first query answered success, and that answer was stored in turn, so the second query
    // reports success and the sequence error is gone.
    EXPECT_EQ(status.ConditionCode, TWCC_SUCCESS);
}

// ---- Enabling ------------------------------------------------------------

TEST_F(Dispatch, EnableMovesToFiveUnlessTheHandlerMovedOn) {
    struct Case {
        const char* name;
        Result answer;
        // A source enabled without its own interface may announce a transfer from within the
        // handler and already be in 6. Moving to 5 regardless would take that back, so the state
        // the handler chose has to stand.
        TW_UINT16 handlerMovesTo;  // 0: the handler leaves the state alone
        TW_UINT16 after;
    } cases[] = {
        {"success", Twpp::success(), 0, 5},
        {"check status", Twpp::checkStatus(TWCC_BADVALUE), 0, 5},
        {"failure", Twpp::failure(TWCC_OPERATIONERROR), 0, 4},
        {"enabled without UI, transfer announced", Twpp::success(), 6, 6},
        {"enabled without UI, not announced", Twpp::success(), 5, 5},
    };
    for (auto& c : cases) {
        Probe ds;
        ds.force(4);
        ds.answers["userInterfaceEnable"] = c.answer;
        // The hook runs before call() makes its own move, so the framework finds the state already
        // changed. Zero is no state in this machine and can stand for no change.
        if (c.handlerMovesTo) ds.during = [&](const std::string&) { ds.force(c.handlerMovesTo); };
        TW_USERINTERFACE ui{0, 0, nullptr};
        EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), c.answer) << c.name;
        EXPECT_EQ(ds.currentState(), c.after) << c.name;
    }
}

TEST_F(Dispatch, OnlyOneApplicationHasTheSourceEnabled) {
    Probe first, second;
    first.force(4);
    second.force(4);
    // Captures both objects by reference and reads their states at the moment of the question, so
    // it follows every move below. The asking source is included too, which does no harm: it is in
    // 4 while it asks.
    enabledElsewhere = [&] {
        for (const Probe* p : {&first, &second})
            if (p->currentState() >= 5 && p->currentState() <= 7) return true;
        return false;
    };
    TW_IDENTITY app2 = application(8);
    TW_USERINTERFACE ui{1, 0, nullptr};
    EXPECT_EQ(first.call(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), Twpp::success());
    EXPECT_EQ(first.currentState(), 5);
    for (TW_UINT16 s : {5, 6, 7}) {
        first.force(s);
        EXPECT_EQ(second.call(&app2, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), Twpp::seqError()) << s;
        EXPECT_EQ(second.currentState(), 4);
        // The refusal comes before the handler; a source that started its interface and was
        // refused afterwards would be left half enabled.
        EXPECT_TRUE(second.ran.empty());
    }
    // Disabling is admitted only in state 5, and the loop above left the first source in 7.
    first.force(5);
    EXPECT_EQ(first.call(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), Twpp::success());
    EXPECT_EQ(first.currentState(), 4);
    // The same call that was refused three times now succeeds, since the first source is back in 4
    // and no longer counts as enabled.
    EXPECT_EQ(second.call(&app2, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), Twpp::success());
    EXPECT_EQ(second.currentState(), 5);
}

// ---- Ending transfers ------------------------------------------------------

TEST_F(Dispatch, EndAndResetAskTheTransferGroup) {
    struct Case {
        const char* name;
        TW_UINT16 msg;
        TW_UINT16 from;
        TW_UINT32 group;
        TW_UINT16 count;
        // A refused group query counts as the image group, whatever value it left behind: DG_AUDIO
        // with a failure ends in 5, but with success in 6.
        Result groupAnswer;
        TW_UINT16 after;
        // The group query is admitted in states 4 to 6, so ending from 7 does not reach the
        // handler.
        bool innerRuns;
    } cases[] = {
        {"end from 7, last strip", MSG_ENDXFER, 7, DG_IMAGE, 0, Twpp::success(), 5, false},
        {"end from 6, none left", MSG_ENDXFER, 6, DG_IMAGE, 0, Twpp::success(), 5, true},
        {"end from 6, more pending", MSG_ENDXFER, 6, DG_IMAGE, 2, Twpp::success(), 6, true},
        {"end from 6, audio group", MSG_ENDXFER, 6, DG_AUDIO, 0, Twpp::success(), 6, true},
        // From 7 the inner call is refused, so the preset image group stands.
        {"end from 7, audio group not asked", MSG_ENDXFER, 7, DG_AUDIO, 0, Twpp::success(), 5, false},
        {"end from 6, group refused", MSG_ENDXFER, 6, DG_AUDIO, 0, Twpp::failure(TWCC_BUMMER), 5, true},
        {"reset from 6", MSG_RESET, 6, DG_IMAGE, 0, Twpp::success(), 5, true},
        {"reset from 6, audio group", MSG_RESET, 6, DG_AUDIO, 0, Twpp::success(), 6, true},
        {"reset from 6, audio group refused", MSG_RESET, 6, DG_AUDIO, 0, Twpp::failure(TWCC_BUMMER), 5, true},
    };
    for (auto& c : cases) {
        Probe ds;
        ds.force(c.from);
        ds.group = c.group;
        ds.countAfterEnd = c.count;
        ds.answers["xferGroupGet"] = c.groupAnswer;
        // Count starts at 1. Ending overwrites it through the handler, but the reset handler
        // leaves it alone, so the reset cases also show that going to 5 does not depend on the
        // count.
        TW_PENDINGXFERS pending{1, {0}};
        // The answer is the handler's, not the inner call's.
        EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_PENDINGXFERS, c.msg, &pending), Twpp::success()) << c.name;
        EXPECT_EQ(ds.currentState(), c.after) << c.name;
        // Both the number of entries and the position are checked: the query must come once, after
        // the handler for the message itself.
        const bool innerRan = ds.ran.size() == 2 && ds.ran[1] == "xferGroupGet";
        EXPECT_EQ(innerRan, c.innerRuns) << c.name;
    }
    // In state 5 no transfer is ready or running, so there is nothing to end and the call is
    // refused without a move.
    Probe ds;
    ds.force(5);
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), Twpp::seqError());
    EXPECT_EQ(ds.currentState(), 5);
}

// An image sent in strips takes several calls of the same triplet. The first moves from 6 to 7 on
// plain success; the last answers transfer done and stays in 7, which is left by ending the
// transfer.
TEST_F(Dispatch, MemoryTransferStripsStayInSeven) {
    Probe ds;
    ds.force(6);
    TW_IMAGEMEMXFER strip{};
    EXPECT_EQ(ds.call(&app, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip), Twpp::success());
    EXPECT_EQ(ds.currentState(), 7);
    ds.answers["imageMemXferGet"] = Twpp::xferDone();
    EXPECT_EQ(ds.call(&app, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip), Twpp::xferDone());
    EXPECT_EQ(ds.currentState(), 7);
    // Both calls reached the handler, so the second was really admitted in 7.
    EXPECT_EQ(ds.ran.size(), 2u);
}

// ---- Exceptions and memory -----------------------------------------------

TEST_F(Dispatch, ExceptionsBecomeAnswersWithoutAMove) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        Result expected;
    } cases[] = {
        {"container", [] { throw Twpp::ContainerException(); }, Twpp::badValue()},
        {"data", [] { throw Twpp::DataException(); }, Twpp::badValue()},
        {"item type", [] { throw Twpp::ItemTypeException(); }, Twpp::badValue()},
        {"capability", [] { throw Twpp::CapabilityException(); }, Twpp::badValue()},
        {"out of memory", [] { throw std::bad_alloc(); }, Twpp::lowMemory()},
        {"anything else", [] { throw 17; }, Twpp::bummer()},
    };
    for (auto& c : cases) {
        Probe ds;
        // State 6 admits both transfers sent below, and a handler that answered normally could
        // move on to 7 from there. Staying in 6 therefore shows that the throw prevented the move.
        ds.force(6);
        ds.during = [&](const std::string&) { c.raise(); };
        TW_IMAGEMEMXFER strip{};
        EXPECT_EQ(ds.call(&app, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip), c.expected) << c.name;
        EXPECT_EQ(ds.currentState(), 6) << c.name;

        TW_HANDLE native = reinterpret_cast<TW_HANDLE>(0x99);
        // The hook is still installed, so this handler throws too, this time while a handle is
        // published in appContainer.
        EXPECT_EQ(ds.call(&app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &native), c.expected) << c.name;
        // Shows that the handle really was set when the exception left the handler. Without this,
        // the null check that follows could pass on a value that was never set.
        EXPECT_EQ(ds.appContainerSeen, native);
        EXPECT_EQ(Twpp::appContainer, nullptr) << c.name << ": not cleared after a throw";
    }
}

// A capability answer made through the real container code: the
// application's container stays its own, and a failed build leaves its
// record as sent.
TEST_F(Dispatch, CapabilityAnswerThroughTrackedMemory) {
    // A local double that answers with a real container, where Probe only returns a code. It
    // overrides one handler and keeps the defaults for the rest.
    struct Answering : Settable<Answering> {
        Result capabilityGet(TW_IDENTITY&, Capability& data) override {
            // The new container is built in full before the assignment touches the application's
            // record. If the allocation throws, the record still holds the handle that was sent.
            data = Capability::createOneValue(data.id(), TW_UINT16{24});
            return Twpp::success();
        }
    };
    twpptest::CountingMemory memory;
    // Stands for the container an application sends along with its query. It belongs to the
    // application, so the engine may neither free it nor write to it.
    TW_HANDLE own = memory.appBlock({4, 0, 1, 0, 0, 0});
    TW_CAPABILITY cap{ICAP_BITDEPTH, TWON_ONEVALUE, own};
    Answering ds;
    ds.force(4);
    EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap), Twpp::success());
    // The answer arrives in a new container and is not written over the one that was sent.
    EXPECT_NE(cap.hContainer, own);
    EXPECT_TRUE(memory.isLive(own));
    EXPECT_EQ(memory.bytes(own), (std::vector<std::uint8_t>{4, 0, 1, 0, 0, 0}));
    EXPECT_EQ(memory.liveEngineBlocks(), 1u);  // the answer, now the application's
    // The application frees the answer it received, and this does so on its behalf before the
    // second round begins.
    memory.release(cap.hContainer);

    TW_CAPABILITY again{ICAP_BITDEPTH, TWON_ONEVALUE, own};
    // Makes the first allocation of the next call fail, so the error strikes while the answer is
    // being built.
    memory.failAllocationsAfter(0);
    EXPECT_EQ(ds.call(&app, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &again), Twpp::lowMemory());
    // Handle and container type are both as sent, so the application can still find and free its
    // own memory after the failure.
    EXPECT_EQ(again.hContainer, own);
    EXPECT_EQ(again.ConType, TWON_ONEVALUE);
    EXPECT_TRUE(memory.isLive(own));
    // The failure path has to balance its locks as well; an unwinding that skipped an unlock would
    // show up here.
    EXPECT_EQ(memory.openLocks(), 0);
    EXPECT_EQ(memory.misuse(), 0);
}
