// The library's life under a manager that frees it the moment MSG_CLOSEDS
// succeeds, also from inside a notification: no code of ours may run after
// its pages are gone, and no close may wait for a thread that waits for it.
// A crash here ends the whole binary; a deadlock ends it through
// finishesWithin.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "test_env.h"
#include "twain_host.h"

using testhost::Host;
using testhost::LoadedSource;
using testenv::count;

namespace {

using testhost::waitUntil;
using testhost::semaphoreExists;
using testhost::releaseSemaphore;

class Lifetime : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directory(dir / "in"); }

    // A test that failed half-way may leave the source open: close it while
    // the library is still ours to call.
    void TearDown() override {
        if (!host || !source || !source->loaded()) return;
        TW_USERINTERFACE ui{};
        host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        host->close();
    }

    void load() {
        std::string config = testhost::sessionConfig(dir / "in", names);
        source = std::make_unique<LoadedSource>(dir.path(), config);
        logFile = source->logFile();
        host = std::make_unique<Host>(source->entry(), 31);
        ASSERT_EQ(host->setEntryPoint(), TWRC_SUCCESS);
        ASSERT_EQ(host->open(), TWRC_SUCCESS);
    }

    void enableWithUi() {
        ASSERT_EQ(host->enable(true), TWRC_SUCCESS);
        ASSERT_TRUE(waitUntil(5000, [&] { return names.allExist(); })) << "the DS main thread did not start";
    }

    std::string logText() const { return testenv::read_file(logFile); }

    testenv::TempDir dir{"life"};
    testhost::SemaphoreNames names{"lf_life"};
    const std::string &ready = names.ready, &fileReady = names.fileReady, &stop = names.stop;
    std::unique_ptr<LoadedSource> source;
    std::filesystem::path logFile;
    std::unique_ptr<Host> host;
};

}  // namespace

// The scan's notification arrives on the DS main thread; the host disables
// and closes from inside it and the manager frees the library there. The
// thread still has our frames to return through: the library stays mapped
// until the thread has ended, and then goes.
TEST_F(Lifetime, CloseAndFreeInsideTheNotificationOnTheDsMainThread) {
    load();
    host->freeLibraryOnClose(*source);
    std::atomic<TW_UINT16> closeRc{0xFFFF};
    host->onNotify([&](TW_UINT16 msg) {
        if (msg != MSG_XFERREADY) return;
        TW_USERINTERFACE ui{};
        host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        closeRc = host->close();
    });
    enableWithUi();
    ASSERT_TRUE(releaseSemaphore(fileReady));
    ASSERT_TRUE(waitUntil(8000, [&] { return closeRc.load() != 0xFFFF; }));
    EXPECT_EQ(closeRc.load(), TWRC_SUCCESS);
    EXPECT_FALSE(source->loaded());
    EXPECT_TRUE(waitUntil(8000, [&] { return !semaphoreExists(ready); }));
    EXPECT_TRUE(waitUntil(8000, [&] { return !source->mapped(); })) << "the thread's own reference was not released";
    std::string log = logText();
    EXPECT_EQ(count(log, "DS main thread exiting"), 1) << log;
}

// Without user interface the notification comes from inside MSG_ENABLEDS on
// the host's own thread, which then returns through our frames after the
// manager freed the library. The library keeps itself loaded for that.
TEST_F(Lifetime, CloseAndFreeInsideTheNotificationOnTheHostThread) {
    load();
    host->freeLibraryOnClose(*source);
    TW_UINT16 closeRc = 0xFFFF;
    host->onNotify([&](TW_UINT16 msg) {
        if (msg != MSG_XFERREADY) return;
        TW_USERINTERFACE ui{};
        host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        closeRc = host->close();
    });
    DSENTRYPROC entry = source->entry();
    TW_USERINTERFACE ui{};
    ui.ShowUI = 0;
    TW_UINT16 enableRc = 0xFFFF;
    ASSERT_TRUE(testhost::finishesWithin(
        10000, [&] { enableRc = entry(&host->app(), DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui); }));
    EXPECT_NE(enableRc, 0xFFFF);
    EXPECT_EQ(closeRc, TWRC_SUCCESS);
    EXPECT_FALSE(source->loaded());
    EXPECT_TRUE(source->mapped());
    std::string log = logText();
    EXPECT_EQ(count(log, "Received MSG_CLOSEDS, shutting down data source"), 1) << log;
}

// Only a close that succeeds inside the notification keeps the library: a
// refused one leaves it to the host's later close and free as usual.
TEST_F(Lifetime, ARefusedCloseInsideTheNotificationDoesNotKeepTheLibrary) {
    load();
    host->freeLibraryOnClose(*source);
    TW_UINT16 closeRc = 0xFFFF;
    host->onNotify([&](TW_UINT16 msg) {
        if (msg == MSG_XFERREADY) closeRc = host->close();  // still enabled: refused
    });
    ASSERT_EQ(host->enable(false), TWRC_SUCCESS);
    EXPECT_EQ(closeRc, TWRC_FAILURE);
    host->onNotify(nullptr);
    TW_PENDINGXFERS pending{};
    host->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    ASSERT_EQ(host->disable(), TWRC_SUCCESS);
    EXPECT_EQ(host->close(), TWRC_SUCCESS);
    EXPECT_FALSE(source->loaded());
    EXPECT_FALSE(source->mapped());
}

// The deadlock: a main loop runs from an earlier enabling with user
// interface; the source is enabled again without it, so MSG_XFERREADY comes
// on the host thread with engineMutex held. A file-ready signal meanwhile
// sends the DS main thread into the scan callback, which waits for
// engineMutex. A MSG_CLOSEDS from inside the notification must not wait for
// that thread; the thread ends on its own afterwards, and the instance it
// was bound to stays valid for its late scan.
TEST_F(Lifetime, CloseInsideAHostThreadNotificationWhileTheScanWaitsForTheEngine) {
    load();
    enableWithUi();
    ASSERT_EQ(host->disable(), TWRC_SUCCESS);
    TW_UINT16 closeRc = 0xFFFF;
    host->onNotify([&](TW_UINT16 msg) {
        if (msg != MSG_XFERREADY) return;
        ASSERT_TRUE(releaseSemaphore(fileReady));
        // The scan callback logs its start, then reads and waits for us.
        ASSERT_TRUE(waitUntil(5000, [&] { return logText().find("scanFunction 2 start") != std::string::npos; }));
        Sleep(300);  // best effort: by now the scan is blocked on engineMutex
        TW_USERINTERFACE ui{};
        host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        closeRc = host->close();
    });
    ASSERT_TRUE(testhost::finishesWithin(10000, [&] { host->enable(false); }));
    EXPECT_EQ(closeRc, TWRC_SUCCESS);
    EXPECT_TRUE(waitUntil(8000, [&] { return !semaphoreExists(ready); }));
    EXPECT_TRUE(waitUntil(3000, [&] { return logText().find("DS main thread exiting") != std::string::npos; }));
    // The late scan found its instance closed: nothing more was announced.
    int announced = 0;
    for (const auto& note : host->notifications()) announced += note.msg == MSG_XFERREADY;
    EXPECT_EQ(announced, 1);
    // The library is still fully usable: a new opening works.
    host->onNotify(nullptr);
    host->clearNotifications();
    ASSERT_EQ(host->setEntryPoint(), TWRC_SUCCESS);
    ASSERT_EQ(host->open(), TWRC_SUCCESS);
    EXPECT_EQ(host->enable(false), TWRC_SUCCESS);
    EXPECT_EQ(host->notifications().size(), 1u);
}

// A host that frees the library while the scan window is open, without any
// MSG_CLOSEDS: the DS main thread and the window thread hold the library,
// so it stays loaded and its main loop keeps running. A later load in the
// process gets that same library; its MSG_CLOSEDS stops the main loop, and
// the last free then unloads it.
TEST_F(Lifetime, FreeWhileTheScanWindowIsOpenKeepsTheLibraryUntilAClose) {
    load();
    enableWithUi();
    ASSERT_TRUE(waitUntil(5000, [&] { return logText().find("Scan window thread started") != std::string::npos; }));
    std::filesystem::path dll = source->dllPath();
    source->unload();
    Sleep(300);
    EXPECT_TRUE(source->mapped());
    EXPECT_TRUE(semaphoreExists(ready)) << "the main loop keeps running";

    HMODULE again = LoadLibraryW(dll.c_str());
    ASSERT_NE(again, nullptr);
    auto entry = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(again, "DS_Entry")));
    ASSERT_NE(entry, nullptr);
    Host later(entry, 31);
    later.source() = host->source();
    // The instance of the first load is still open and enabled.
    EXPECT_EQ(later.disable(), TWRC_SUCCESS);
    EXPECT_TRUE(testhost::finishesWithin(10000, [&] { EXPECT_EQ(later.close(), TWRC_SUCCESS); }));
    EXPECT_FALSE(semaphoreExists(ready));
    FreeLibrary(again);
    EXPECT_TRUE(waitUntil(8000, [&] { return !source->mapped(); }));
    std::string log = logText();
    EXPECT_EQ(count(log, "TWAIN Data Source initializing"), 1) << log;
    EXPECT_EQ(count(log, "Main loop shut down successfully"), 1) << log;
}

// Freed with instances still open and a current image: nothing is notified,
// nothing crashes, and the next load starts afresh.
TEST_F(Lifetime, UnloadWithInstancesStillOpen) {
    load();
    Host other(source->entry(), 32);
    ASSERT_EQ(other.open(), TWRC_SUCCESS);
    ASSERT_EQ(other.enable(false), TWRC_SUCCESS);
    source->unload();
    EXPECT_FALSE(source->mapped());
    EXPECT_EQ(host->notifications().size(), 0u);
    EXPECT_EQ(other.notifications().size(), 1u);

    LoadedSource fresh(dir.path(), "");
    TW_IDENTITY id{};
    EXPECT_EQ(fresh.entry()(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    Host third(fresh.entry(), 32);
    ASSERT_EQ(third.setEntryPoint(), TWRC_SUCCESS);
    EXPECT_EQ(third.open(), TWRC_SUCCESS) << "the instance of the earlier load is gone";
    EXPECT_EQ(third.close(), TWRC_SUCCESS);
    EXPECT_EQ(count(logText(), "TWAIN Data Source initializing"), 2);
}

// MSG_CLOSEDS stops the process-wide main loop whoever sends it, also an
// application without an open source; a second one finds nothing to stop.
TEST_F(Lifetime, CloseFromAnApplicationWithoutAnOpenSourceStopsTheMainLoop) {
    load();
    enableWithUi();
    Host other(source->entry(), 33);
    EXPECT_EQ(other.close(), TWRC_SUCCESS);
    EXPECT_FALSE(semaphoreExists(ready));
    std::string log = logText();
    EXPECT_EQ(count(log, "Main loop shut down successfully"), 1) << log;
    EXPECT_EQ(count(log, "Main loop is already shut down"), 0) << log;
    EXPECT_EQ(other.close(), TWRC_SUCCESS);
    log = logText();
    EXPECT_EQ(count(log, "Main loop is already shut down"), 1) << log;
    EXPECT_EQ(count(log, "Main loop shut down successfully"), 1) << log;
}

// Enable with user interface, close, open and enable with it again in the
// same load: a second main loop with its own thread, window and callbacks.
TEST_F(Lifetime, SecondMainLoopInTheSameLoad) {
    load();
    enableWithUi();
    ASSERT_EQ(host->disable(), TWRC_SUCCESS);
    ASSERT_TRUE(testhost::finishesWithin(10000, [&] { EXPECT_EQ(host->close(), TWRC_SUCCESS); }));
    ASSERT_FALSE(semaphoreExists(ready));
    // The last close forgot the manager's entry; a manager gives it again.
    ASSERT_EQ(host->setEntryPoint(), TWRC_SUCCESS);
    ASSERT_EQ(host->open(), TWRC_SUCCESS);
    enableWithUi();
    ASSERT_TRUE(releaseSemaphore(fileReady));
    EXPECT_TRUE(host->waitForNotification(MSG_XFERREADY, 5000));
    host->onNotify(nullptr);
    TW_PENDINGXFERS pending{};
    host->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    ASSERT_EQ(host->disable(), TWRC_SUCCESS);
    ASSERT_TRUE(testhost::finishesWithin(10000, [&] { EXPECT_EQ(host->close(), TWRC_SUCCESS); }));
    std::string log = logText();
    EXPECT_EQ(count(log, "Main loop started successfully"), 2) << log;
    EXPECT_EQ(count(log, "Scan window thread started"), 2) << log;
    EXPECT_EQ(count(log, "Main loop shut down successfully"), 2) << log;
    EXPECT_EQ(count(log, "Main loop is already running, skipping start"), 0) << log;
}
