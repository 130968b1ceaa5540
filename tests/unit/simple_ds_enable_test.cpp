// Enabling without user interface, notifications and their state rule, the
// scan and cancel actions, and hosts that call back in from inside a
// notification.
#include <optional>
#include <thread>

#include "services.h"
#include "simple_ds_fixture.h"
#include "twain_host.h"

namespace sdtest {
namespace {

// The tests drive a SimpleDs, through the fixture's call() or sourceEntry or by calling its
// methods directly, and compare the return code, the state afterwards and the notices FakeManager
// recorded. FakeManager::answer is what the source hears back from a notification, so it must be
// set before the call that triggers one. onNotify runs inside that notification and plays a host
// that calls back in; those tests run under this time limit, so that a deadlock fails the test.
// SetUp has already opened ds into state 4, while loops that build a fresh SimpleDs call open()
// themselves.
constexpr int kWatchdogMs = 20000;

// The log records nothing for a test until start() is called, which also marks where that test's
// texts begin.
class EnableTest : public SimpleDsTest {
protected:
    // Puts the source in `target` (4 to 7) the way an application gets there.
    void reach(TW_UINT16 target) {
        FakeManager& m = FakeManager::get();
        m.notices.clear();
        if (target == 4) return;
        // State 5 is held by refusing the announcement: with TWRC_FAILURE the enabling fails but
        // leaves the source enabled, with TWRC_SUCCESS it runs on to 6. The result of enable() is
        // ignored because the state check below decides.
        m.answer = target == 5 ? TWRC_FAILURE : TWRC_SUCCESS;
        enable();
        m.answer = TWRC_SUCCESS;
        if (target == 7) {
            // One row of the 640 pixel wide picture: 640 * 3 = 1920 bytes, already a multiple of
            // 4. Reading this single strip moves the source from 6 to 7.
            std::vector<std::uint8_t> row(1920);
            TW_IMAGEMEMXFER x{};
            x.Memory = TW_MEMORY{TWMF_POINTER, 1920, row.data()};
            ASSERT_EQ(call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), Twpp::success());
        }
        ASSERT_EQ(state(), target);
        // Drops the notice that enabling itself caused, so callers count only what they trigger
        // afterwards.
        m.notices.clear();
    }

    HostLog log;
};

TEST_F(EnableTest, WithoutUserInterfaceTheTransferIsAnnouncedBeforeEnablingReturns) {
    // Started after SetUp has opened the source, so the exact list compared below holds only what
    // enabling logged.
    log.start();
    EXPECT_EQ(enable(), Twpp::success());
    EXPECT_EQ(state(), 6);
    const auto& notices = FakeManager::get().notices;
    ASSERT_EQ(notices.size(), 1u);
    const Notice& n = notices[0];
    EXPECT_EQ(n.msg, MSG_XFERREADY);
    EXPECT_EQ(n.originId, kSourceId) << "origin is the source's identity";
    EXPECT_EQ(n.destId, kAppId) << "destination is the application";
    EXPECT_EQ(n.dg, DG_CONTROL);
    EXPECT_EQ(n.dat, DAT_NULL);
    EXPECT_TRUE(n.dataNull);
    EXPECT_EQ(n.stateDuring, 5) << "the state moves when the manager returns";
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"SimpleDs::userInterfaceEnable start", "notifyApp"}));

    // The built-in picture is what is offered.
    EXPECT_EQ(pendingCount(), 1);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), Twpp::xferDone());
    // 40 bytes of info header plus 480 rows of 1920 bytes make 921640; there is no 14-byte file
    // header in front. The width sits at offset 4, behind the header's own size field.
    EXPECT_EQ(FakeMemory::get().bytes(dib).size(), 921640u);
    EXPECT_EQ(u32At(FakeMemory::get().bytes(dib), 4), 640u);
    FakeMemory::get().appFree(dib);
}

TEST_F(EnableTest, UndeliveredAnnouncementFailsAndLeavesTheSourceEnabled) {
    FakeManager::get().answer = TWRC_FAILURE;
    EXPECT_EQ(enable(), Twpp::bummer());
    EXPECT_EQ(state(), 5);
    EXPECT_EQ(FakeManager::get().notices.size(), 1u);
    EXPECT_EQ(disable(), Twpp::success());
    EXPECT_EQ(state(), 4);

    // No manager bound: nothing is called at all.
    engine::dsmEntry = nullptr;
    // Removes the notice of the refused attempt, so an empty list proves that this attempt called
    // nobody.
    FakeManager::get().notices.clear();
    EXPECT_EQ(enable(), Twpp::bummer());
    EXPECT_EQ(state(), 5);
    EXPECT_TRUE(FakeManager::get().notices.empty());
    EXPECT_EQ(disable(), Twpp::success());

    // And with the manager back, enabling works again.
    engine::dsmEntry = &FakeManager::entry;
    // The answer is still TWRC_FAILURE from the top of the test; without this the enabling would
    // stop in 5 again.
    FakeManager::get().answer = TWRC_SUCCESS;
    EXPECT_EQ(enable(), Twpp::success());
    EXPECT_EQ(state(), 6);
}

// One row of the table. Where sent is false the manager is not called, so managerAnswer plays no
// part and rc is the source's own refusal.
struct NotifyCase {
    TW_UINT16 from;
    TW_UINT16 msg;
    TW_UINT16 managerAnswer;
    bool sent;
    TW_UINT16 rc;
    TW_UINT16 to;
};

TEST_F(EnableTest, NotificationsFollowTheirStateRule) {
    const NotifyCase cases[] = {
        // MSG_XFERREADY only from 5.
        {4, MSG_XFERREADY, TWRC_SUCCESS, false, TWRC_FAILURE, 4},
        {5, MSG_XFERREADY, TWRC_SUCCESS, true, TWRC_SUCCESS, 6},
        {6, MSG_XFERREADY, TWRC_SUCCESS, false, TWRC_FAILURE, 6},
        {7, MSG_XFERREADY, TWRC_SUCCESS, false, TWRC_FAILURE, 7},
        // MSG_CLOSEDSREQ and MSG_CLOSEDSOK from 5 to 7, back to 5.
        {4, MSG_CLOSEDSREQ, TWRC_SUCCESS, false, TWRC_FAILURE, 4},
        {5, MSG_CLOSEDSREQ, TWRC_SUCCESS, true, TWRC_SUCCESS, 5},
        {6, MSG_CLOSEDSREQ, TWRC_SUCCESS, true, TWRC_SUCCESS, 5},
        {7, MSG_CLOSEDSREQ, TWRC_SUCCESS, true, TWRC_SUCCESS, 5},
        {4, MSG_CLOSEDSOK, TWRC_SUCCESS, false, TWRC_FAILURE, 4},
        {7, MSG_CLOSEDSOK, TWRC_SUCCESS, true, TWRC_SUCCESS, 5},
        // The manager's failure comes back unchanged and moves nothing.
        {5, MSG_XFERREADY, TWRC_FAILURE, true, TWRC_FAILURE, 5},
        {6, MSG_CLOSEDSREQ, TWRC_FAILURE, true, TWRC_FAILURE, 6},
        {7, MSG_CLOSEDSREQ, 9, true, 9, 7},
    };
    for (const NotifyCase& k : cases) {
        SCOPED_TRACE("from " + std::to_string(k.from) + " msg " + std::to_string(k.msg) + " answer " +
                     std::to_string(k.managerAnswer));
        // Each row needs a new source, since the row before may have left its own in any state
        // from 4 to 7 and open() expects to arrive in 4.
        ds = std::make_unique<SimpleDs>();
        open();
        reach(k.from);
        // Set only now, because reach() uses the answer itself and leaves it at TWRC_SUCCESS.
        FakeManager::get().answer = k.managerAnswer;
        // The row with answer 9 expects 9 back and state 7, so a manager's code is passed through
        // and not mapped to TWRC_FAILURE.
        EXPECT_EQ(ds->notifyApp(k.msg), k.rc);
        EXPECT_EQ(FakeManager::get().notices.size(), k.sent ? 1u : 0u);
        EXPECT_EQ(state(), k.to);
        FakeManager::get().answer = TWRC_SUCCESS;
    }
}

TEST_F(EnableTest, ScanReplacesTheImageAndAnnouncesItOnlyInStateFive) {
    // The first reading may start the runtime, which installs its own logger;
    // get that done before the log is watched.
    rs_read_image();
    for (TW_UINT16 from : {4, 5, 6, 7}) {
        SCOPED_TRACE(from);
        ds = std::make_unique<SimpleDs>();
        open();
        reach(from);
        // Installed after reach(), so that a different current image afterwards can be put down to
        // scanFunction().
        const std::vector<std::uint8_t> marker = makeBmp(3, 2, patterned);
        setImage(marker);
        log.start();
        ds->scanFunction();
        {
            std::lock_guard lock(engine::engineMutex());
            EXPECT_NE(engine::currentImage(), marker) << "the scan's image is current";
            ASSERT_GE(engine::currentImage().size(), 54u);
            EXPECT_EQ(engine::currentImage()[0], 'B');
        }
        const bool announced = from == 5;
        EXPECT_EQ(FakeManager::get().notices.size(), announced ? 1u : 0u);
        EXPECT_EQ(state(), announced ? 6 : from);
        const std::vector<std::string> texts = log.texts();
        // Only the first and last texts are fixed; whatever the reading logs between them is left
        // open.
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts.front(), "scanFunction 2 start");
        // Expected from every state, even where no notice goes out: notifyApp logs whether or not
        // the state rule lets the message through.
        EXPECT_EQ(texts.back(), "notifyApp");
    }
}

TEST_F(EnableTest, CancelAsksToCloseFromStatesFiveToSeven) {
    for (TW_UINT16 from : {4, 5, 6, 7}) {
        SCOPED_TRACE(from);
        ds = std::make_unique<SimpleDs>();
        open();
        reach(from);
        log.start();
        ds->cancelFunction();
        const bool sent = from >= 5;
        // Fatal on a mismatch, because the next check indexes notices[0].
        ASSERT_EQ(FakeManager::get().notices.size(), sent ? 1u : 0u);
        if (sent) {
            EXPECT_EQ(FakeManager::get().notices[0].msg, MSG_CLOSEDSREQ);
        }
        EXPECT_EQ(state(), sent ? 5 : 4);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"notifyApp"});
    }
}

// A host that, inside MSG_XFERREADY and on the same thread, reads, disables
// and closes: nothing deadlocks, every call gets the answer of the state at
// that moment (still 5), and the source ends where the host put it.
TEST_F(EnableTest, HostThatClosesFromInsideTheAnnouncement) {
    std::vector<std::pair<const char*, Twpp::Result>> inside;
    // A value no real count would give, so a callback that never ran cannot pass for one pending
    // transfer.
    TW_UINT16 pendingInside = 0xFFFF;
    // Each nested call() locks engineMutex while the outer enable() is still running, so an
    // ordinary mutex held across the notification could hang here.
    FakeManager::get().onNotify = [&](TW_UINT16) {
        TW_IMAGEINFO info{};
        inside.emplace_back("image info", call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info));
        std::vector<std::uint8_t> buffer(1920);
        TW_IMAGEMEMXFER x{};
        x.Memory = TW_MEMORY{TWMF_POINTER, 1920, buffer.data()};
        inside.emplace_back("memory strip", call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x));
        pendingInside = pendingCount();
        inside.emplace_back("disable", disable());
        TW_IDENTITY none{};
        inside.emplace_back("close", call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &none));
    };
    Twpp::Result enabled{};
    ASSERT_TRUE(testhost::finishesWithin(kWatchdogMs, [&] { enabled = enable(); }));
    // Each notification adds four answers, so exactly four also shows that the host was notified
    // once.
    ASSERT_EQ(inside.size(), 4u);
    EXPECT_EQ(inside[0].second, Twpp::seqError()) << inside[0].first;
    EXPECT_EQ(inside[1].second, Twpp::seqError()) << inside[1].first;
    EXPECT_EQ(inside[2].second, Twpp::success()) << inside[2].first;
    EXPECT_EQ(inside[3].second, Twpp::success()) << inside[3].first;
    EXPECT_EQ(pendingInside, 1);
    EXPECT_EQ(enabled, Twpp::success());
    EXPECT_EQ(state(), 3) << "the announcement must not move a closed source";
}

// Disabling from inside the announcement must stick: the enabling's answer
// must not let the dispatch move the source back to 5.
TEST_F(EnableTest, HostThatDisablesFromInsideTheAnnouncementStaysDisabled) {
    FakeManager::get().onNotify = [&](TW_UINT16) { EXPECT_EQ(disable(), Twpp::success()); };
    Twpp::Result enabled{};
    ASSERT_TRUE(testhost::finishesWithin(kWatchdogMs, [&] { enabled = enable(); }));
    // A host that only disables makes the enabling fail, whereas the one above that also closes
    // gets success.
    EXPECT_EQ(enabled.rc, TWRC_FAILURE);
    EXPECT_EQ(state(), 4);
    // Otherwise the second enabling would be disabled from inside its announcement as well and end
    // in 4.
    FakeManager::get().onNotify = nullptr;
    EXPECT_EQ(enable(), Twpp::success());
    EXPECT_EQ(state(), 6);
}

// The same host through the engine entry, as DS_Entry reaches it: the nested
// MSG_CLOSEDS removes the instance while its MSG_ENABLEDS is still running.
TEST_F(EnableTest, HostThatClosesThroughTheEngineEntryFromInsideTheAnnouncement) {
    TW_IDENTITY host{};
    host.Id = 42;
    // Passes the same fakes the fixture installs, so this path also reports to FakeManager and
    // FakeMemory.
    TW_ENTRYPOINT entry{sizeof(TW_ENTRYPOINT), &FakeManager::entry, &FakeMemory::allocate, &FakeMemory::free,
                        &FakeMemory::lock, &FakeMemory::unlock};
    ASSERT_EQ(sourceEntry(&host, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry), TWRC_SUCCESS);
    // Counts are compared as a difference, so sources that are already open do not matter.
    const std::size_t openBefore = engine::openSourceCount();
    TW_IDENTITY source{};
    source.Id = 43;
    ASSERT_EQ(sourceEntry(&host, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);
    ASSERT_EQ(engine::openSourceCount(), openBefore + 1);

    std::vector<TW_UINT16> inside;
    // The source under test here is the one opened through sourceEntry, while stateProbe still
    // reads the fixture's ds; the notices' stateDuring therefore says nothing about it.
    FakeManager::get().onNotify = [&](TW_UINT16) {
        TW_IMAGEINFO info{};
        inside.push_back(sourceEntry(&host, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info));
        std::vector<std::uint8_t> buffer(1920);
        TW_IMAGEMEMXFER x{};
        x.Memory = TW_MEMORY{TWMF_POINTER, 1920, buffer.data()};
        inside.push_back(sourceEntry(&host, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x));
        TW_USERINTERFACE ui{0, 0, nullptr};
        inside.push_back(sourceEntry(&host, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui));
        TW_IDENTITY closing = source;
        inside.push_back(sourceEntry(&host, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &closing));
    };
    TW_UINT16 enabled = 0xFFFF;
    ASSERT_TRUE(testhost::finishesWithin(kWatchdogMs, [&] {
        TW_USERINTERFACE ui{0, 0, nullptr};
        enabled = sourceEntry(&host, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    }));
    // In order: image info and memory strip are refused because the state is still 5, then
    // disabling and closing succeed.
    EXPECT_EQ(inside, (std::vector<TW_UINT16>{TWRC_FAILURE, TWRC_FAILURE, TWRC_SUCCESS, TWRC_SUCCESS}));
    EXPECT_EQ(enabled, TWRC_SUCCESS);
    EXPECT_EQ(engine::openSourceCount(), openBefore);
}

// Only one application at a time has the source enabled: through the engine
// entry, with two applications' sources in its list, the second one's
// MSG_ENABLEDS is refused while the first is in state 5, 6 or 7, and
// admitted once the first is back in state 4.
TEST_F(EnableTest, OnlyOneApplicationIsEnabledAtATimeThroughTheEngineEntry) {
    TW_IDENTITY first{}, second{};
    first.Id = 61;
    second.Id = 62;
    TW_ENTRYPOINT entry{sizeof(TW_ENTRYPOINT), &FakeManager::entry, &FakeMemory::allocate, &FakeMemory::free,
                        &FakeMemory::lock, &FakeMemory::unlock};
    auto stateOf = [](const TW_IDENTITY& app) {
        for (const auto& [id, state] : engine::openSourceStates())
            if (id == app.Id) return state;
        return TW_UINT16(0);
    };
    auto enable = [](TW_IDENTITY& app) {
        TW_USERINTERFACE ui{0, 0, nullptr};
        return sourceEntry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    };
    auto status = [](TW_IDENTITY& app) {
        TW_STATUS st{0xFFFF, 0xFFFF};
        sourceEntry(&app, DG_CONTROL, DAT_STATUS, MSG_GET, &st);
        return st.ConditionCode;
    };
    // How the first application gets to its state, and back to state 4.
    struct Case {
        TW_UINT16 state;
        TW_UINT16 announceAnswer;  // the manager's answer to MSG_XFERREADY
        bool strip;                // one memory strip: state 7
    } cases[] = {{5, TWRC_FAILURE, false}, {6, TWRC_SUCCESS, false}, {7, TWRC_SUCCESS, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("first application in state " + std::to_string(c.state));
        // The last close forgets the manager: each round binds it again.
        ASSERT_EQ(sourceEntry(&first, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry), TWRC_SUCCESS);
        for (TW_IDENTITY* app : {&first, &second}) {
            TW_IDENTITY source{};
            source.Id = app->Id + 100;
            ASSERT_EQ(sourceEntry(app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);
        }
        FakeManager::get().answer = c.announceAnswer;
        enable(first);
        FakeManager::get().answer = TWRC_SUCCESS;
        if (c.strip) {
            std::vector<std::uint8_t> row(1920);
            TW_IMAGEMEMXFER x{};
            x.Memory = TW_MEMORY{TWMF_POINTER, 1920, row.data()};
            ASSERT_EQ(sourceEntry(&first, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_SUCCESS);
        }
        ASSERT_EQ(stateOf(first), c.state);

        FakeManager::get().notices.clear();
        EXPECT_EQ(enable(second), TWRC_FAILURE);
        EXPECT_EQ(status(second), TWCC_SEQERROR);
        EXPECT_EQ(stateOf(second), 4);
        EXPECT_TRUE(FakeManager::get().notices.empty()) << "the refused enabling announced a transfer";

        if (c.state >= 6) {
            TW_PENDINGXFERS pending{};
            ASSERT_EQ(sourceEntry(&first, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
            EXPECT_EQ(enable(second), TWRC_FAILURE) << "state 5 still holds the source";
        }
        TW_USERINTERFACE ui{0, 0, nullptr};
        ASSERT_EQ(sourceEntry(&first, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
        EXPECT_EQ(enable(second), TWRC_SUCCESS);
        EXPECT_EQ(stateOf(second), 6);
        EXPECT_EQ(enable(first), TWRC_FAILURE) << "now the second application holds it";
        EXPECT_EQ(stateOf(first), 4);

        TW_PENDINGXFERS pending{};
        ASSERT_EQ(sourceEntry(&second, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
        ASSERT_EQ(sourceEntry(&second, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
        for (TW_IDENTITY* app : {&first, &second}) {
            TW_IDENTITY closing{};
            ASSERT_EQ(sourceEntry(app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &closing), TWRC_SUCCESS);
        }
        EXPECT_EQ(stateOf(first), 0);
        EXPECT_EQ(stateOf(second), 0);
    }
}

}  // namespace
}  // namespace sdtest
