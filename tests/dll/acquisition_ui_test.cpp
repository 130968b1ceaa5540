// Acquisition with the user interface, end to end through DS_Entry: the DS
// main thread, its semaphores, the scan window and the callbacks into the
// engine. Each test uses semaphore names of its own, since every process of
// the Wine session shares them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_env.h"
#include "transfer_image_fixtures.h"
#include "twain_host.h"

using testhost::Host;
using testhost::LoadedSource;
using testenv::count;

namespace {

using testhost::waitUntil;
using testhost::semaphoreExists;
using testhost::releaseSemaphore;

// A 24-bit BMP of the given size whose pixel (x, y) from the top has the
// colour (x, y, 7).
std::vector<unsigned char> makeBmp(int width, int height) {
    // Coordinates are narrowed to a byte, so colours repeat beyond 255. makeBmp(5, 3) gathers 5 *
    // 3 * 3 = 45 colour bytes, top row first, ending with 4, 2, 7.
    fixtures::Bytes rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7});
    return fixtures::bmp24(width, height, rgb);
}

// The scan window of this process.
BOOL CALLBACK findScanWindow(HWND hwnd, LPARAM param) {
    // The title alone is not enough: another process in the session may show a window with the
    // same one, so the process id must match too.
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t title[128] = {};
    GetWindowTextW(hwnd, title, 128);
    if (pid == GetCurrentProcessId() && std::wstring(title) == L"QRLN Orvik TWAIN") {
        *reinterpret_cast<HWND*>(param) = hwnd;
        // FALSE stops the enumeration at the first match; TRUE below moves on to the next window.
        return FALSE;
    }
    return TRUE;
}

HWND scanWindow() {
    HWND found = nullptr;
    // EnumWindows also returns FALSE when the callback stops it, so its result says nothing here.
    // found stays null when no window matches, which is what the tests poll for.
    EnumWindows(findScanWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The text must match the whole caption, including the ampersand that marks the keyboard shortcut.
// Only direct children of the window are searched.
HWND button(HWND window, const wchar_t* text) { return FindWindowExW(window, nullptr, L"Button", text); }

// Returns empty text when the window has no edit control. The control belongs to another thread of
// this process, so reading it sends WM_GETTEXT and needs that thread to be handling messages.
std::wstring infoText(HWND window) {
    HWND edit = FindWindowExW(window, nullptr, L"Edit", nullptr);
    wchar_t text[512] = {};
    if (edit) GetWindowTextW(edit, text, 512);
    return text;
}

// Carries one library load, one host and one set of semaphore names through a test. The usual
// sequence is load(), then enableWithUi(), then a semaphore or window message as the trigger, then
// closeSource(). TearDown repeats the closing steps for tests that stopped early.
class UiAcquisition : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directory(dir / "in"); }

    // Whatever a failed assertion left running: MSG_CLOSEDS stops the DS main
    // thread, which must not outlive the library's unload.
    void TearDown() override {
        // host is null when load() did not get as far as creating it, and also after a test has
        // reset it.
        if (!host) return;
        TW_PENDINGXFERS pending{};
        // The states are unwound in order: end the transfer, disable, close. Results are ignored
        // because after an ordinary closeSource() these calls come out of sequence.
        host->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        TW_USERINTERFACE ui{};
        host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        host->close();
    }

    // extra is added to the session configuration, so a caller passes complete TOML lines with
    // their newline. The image folder is always "in" under the test's temporary directory, where
    // tests write image.bmp before signalling.
    void load(const std::string& extra = "") {
        std::string config = testhost::sessionConfig(dir / "in", names, extra);
        source = std::make_unique<LoadedSource>(dir.path(), config);
        host = std::make_unique<Host>(source->entry(), 21);
        ASSERT_EQ(host->setEntryPoint(), TWRC_SUCCESS);
        ASSERT_EQ(host->open(), TWRC_SUCCESS);
    }

    void enableWithUi() {
        ASSERT_EQ(host->enable(true), TWRC_SUCCESS);
        // Enabling returns before the other thread has made its semaphores. Waiting for all of
        // them lets a test release one straight afterwards without finding the name missing.
        ASSERT_TRUE(waitUntil(5000, [&] { return names.allExist(); })) << "the DS main thread did not start";
    }

    // Native transfer of the current image; the packed DIB's bytes.
    std::vector<unsigned char> transferNative() {
        // If the transfer fails, dib stays null and the result is empty, so the callers' size
        // check fails too. The checks here are EXPECT because ASSERT can only be used in functions
        // returning void.
        TW_HANDLE dib = nullptr;
        EXPECT_EQ(host->call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
        std::vector<unsigned char> bytes;
        if (dib) {
            auto* p = static_cast<unsigned char*>(GlobalLock(dib));
            bytes.assign(p, p + GlobalSize(dib));
            GlobalUnlock(dib);
            // Under TWAIN the application owns the handle of a native transfer and has to free it
            // once the bytes are copied.
            testhost::CountingMemory::free(dib);
        }
        TW_PENDINGXFERS pending{};
        // A finished transfer must be acknowledged with MSG_ENDXFER before the source leaves the
        // transfer states; without it a following MSG_DISABLEDS would be out of sequence.
        EXPECT_EQ(host->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
        return bytes;
    }

    // Back to state 4 from wherever the test left it, then MSG_CLOSEDS.
    void closeSource() {
        // The first two results are not checked, since a test may arrive here in state 4, 5 or 6
        // and some of the calls are then refused. Only the close itself must succeed, and within a
        // limit, so that a close stuck on the DS main thread shows up as a failure.
        TW_PENDINGXFERS pending{};
        host->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        TW_USERINTERFACE ui{};
        host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        EXPECT_TRUE(testhost::finishesWithin(10000, [&] { EXPECT_EQ(host->close(), TWRC_SUCCESS); }));
    }

    int notificationsOf(TW_UINT16 msg) {
        int n = 0;
        // The comparison yields 0 or 1, so the sum is the number of matching notifications.
        for (const auto& note : host->notifications()) n += note.msg == msg;
        return n;
    }

    // Members are destroyed in reverse order: the host goes before the library it calls into, and
    // the temporary folder goes last.
    testenv::TempDir dir{"ui"};
    testhost::SemaphoreNames names{"lf_test"};
    // Shorthands bound to members of names, which must therefore be declared before them.
    const std::string &ready = names.ready, &fileReady = names.fileReady, &stop = names.stop;
    std::unique_ptr<LoadedSource> source;
    std::unique_ptr<Host> host;
};

}  // namespace

// Follows the whole successful path: the file semaphore triggers the scan, the host is told once,
// and the picture arrives unchanged. The scan uses up the callbacks, so the later stop has nobody
// to notify.
TEST_F(UiAcquisition, FileReadyDeliversTheTransferImageOnceAndTheLaterStopOnlyLogs) {
    load();
    auto image = makeBmp(5, 3);
    testenv::write_bytes(dir.path() / "in" / "image.bmp", image);
    enableWithUi();
    ASSERT_TRUE(releaseSemaphore(fileReady));
    ASSERT_TRUE(host->waitForNotification(MSG_XFERREADY, 5000));
    // The window closes after the scan callback.
    EXPECT_TRUE(waitUntil(5000, [] { return scanWindow() == nullptr; }));
    // Released only after the window has gone, so the two log lines about missing callbacks come
    // from separate events: the window's destruction and this stop.
    ASSERT_TRUE(releaseSemaphore(stop));
    ASSERT_TRUE(waitUntil(5000, [&] { return count(source->logText(), "Stop event received") == 1; }));

    auto dib = transferNative();
    // A native transfer hands over a packed DIB, which is the BMP file without its 14-byte file
    // header. Every byte after that header must match, including row padding: 5 pixels take 15
    // bytes and are padded to 16.
    ASSERT_EQ(dib.size(), image.size() - 14);
    EXPECT_TRUE(std::equal(dib.begin(), dib.end(), image.begin() + 14));
    closeSource();

    EXPECT_EQ(notificationsOf(MSG_XFERREADY), 1);
    EXPECT_EQ(notificationsOf(MSG_CLOSEDSREQ), 0);
    std::string log = source->logText();
    EXPECT_EQ(count(log, "host: scanFunction 2 start"), 1) << log;
    // The window's own destruction and the stop both find no callbacks left.
    EXPECT_EQ(count(log, "No callbacks available to call cancel"), 2) << log;
    EXPECT_NE(log.find("Main loop shut down successfully"), std::string::npos) << log;
    // The semaphore name disappears when its last handle is closed, so this shows that closing the
    // source released it.
    EXPECT_FALSE(semaphoreExists(ready));
}

TEST_F(UiAcquisition, CancelButtonClosesTheWindowThenAsksToCloseTheSource) {
    load();
    enableWithUi();
    HWND window = nullptr;
    ASSERT_TRUE(waitUntil(5000, [&] { return (window = scanWindow()) != nullptr; }));
    HWND cancel = button(window, L"&Cancel");
    ASSERT_NE(cancel, nullptr);
    // Posted rather than sent, so the click is handled on the window's own thread while this
    // thread goes on to wait for the notification.
    PostMessageW(cancel, BM_CLICK, 0, 0);
    ASSERT_TRUE(host->waitForNotification(MSG_CLOSEDSREQ, 5000));
    // Checked without polling: the window must already be gone when the host learns of the
    // request.
    EXPECT_EQ(scanWindow(), nullptr);
    closeSource();
    std::string log = source->logText();
    EXPECT_NE(log.find("Cancel button clicked"), std::string::npos) << log;
    // find() returns npos, the largest value, for a missing line, so the comparison below also
    // fails when the window's closing was not logged at all.
    auto window_closed = log.find("Closing scan window");
    auto notified = log.find("host: notifyApp");
    EXPECT_LT(window_closed, notified) << log;
    EXPECT_EQ(notificationsOf(MSG_XFERREADY), 0);
}

TEST_F(UiAcquisition, ClosingTheWindowAsksToCloseTheSource) {
    load();
    enableWithUi();
    HWND window = nullptr;
    ASSERT_TRUE(waitUntil(5000, [&] { return (window = scanWindow()) != nullptr; }));
    // WM_CLOSE is what the title bar's close button leads to. It takes a different route from the
    // Cancel button but must end in the same request to the host.
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(host->waitForNotification(MSG_CLOSEDSREQ, 5000));
    closeSource();
    EXPECT_NE(source->logText().find("Received scan window closed command"), std::string::npos);
}

TEST_F(UiAcquisition, FileReadyAndStopInOneTurnScanFirst) {
    load();
    enableWithUi();
    // Both signalled before the next idle turn: released back to back.
    ASSERT_TRUE(releaseSemaphore(fileReady));
    ASSERT_TRUE(releaseSemaphore(stop));
    ASSERT_TRUE(host->waitForNotification(MSG_XFERREADY, 5000));
    ASSERT_TRUE(waitUntil(5000, [&] { return count(source->logText(), "Stop event received") == 1; }));
    // Had the stop been handled first, it would have used the callbacks for a cancel and the host
    // would have received MSG_CLOSEDSREQ instead of the scan.
    EXPECT_EQ(notificationsOf(MSG_CLOSEDSREQ), 0);
    std::string log = source->logText();
    EXPECT_LT(log.find("File ready event received"), log.find("Stop event received")) << log;
    closeSource();
}

TEST_F(UiAcquisition, CloseBeforeAnyCommandRunsNeitherCallback) {
    load();
    enableWithUi();
    // Waits for the window itself, not just the semaphores, so that the close has a live window to
    // take down.
    ASSERT_TRUE(waitUntil(5000, [] { return scanWindow() != nullptr; }));
    closeSource();
    EXPECT_EQ(scanWindow(), nullptr);
    EXPECT_FALSE(semaphoreExists(ready));
    // A close that the host asked for itself must produce neither MSG_XFERREADY nor
    // MSG_CLOSEDSREQ.
    EXPECT_TRUE(host->notifications().empty());
    std::string log = source->logText();
    EXPECT_NE(log.find("DS main thread exiting"), std::string::npos) << log;
    EXPECT_NE(log.find("ExternalProviderEvents cleaned up"), std::string::npos) << log;
    EXPECT_NE(log.find("Main loop shut down successfully"), std::string::npos) << log;
}

TEST_F(UiAcquisition, SecondEnablingWhileAMainLoopIsRecordedOnlyWarns) {
    load();
    enableWithUi();
    TW_USERINTERFACE ui{};
    // Disabling returns the source to state 4 but leaves the main loop running, which is why the
    // next enabling meets one that is already recorded.
    ASSERT_EQ(host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_EQ(host->enable(true), TWRC_SUCCESS);
    // Gives a wrongly started second window thread time to write its log line before the counts
    // are taken.
    Sleep(300);
    std::string log = source->logText();
    EXPECT_EQ(count(log, "Main loop is already running, skipping start"), 1) << log;
    EXPECT_EQ(count(log, "Scan window thread started"), 1) << log;
    // The first main loop still works with the first enabling's callbacks.
    ASSERT_TRUE(releaseSemaphore(fileReady));
    EXPECT_TRUE(host->waitForNotification(MSG_XFERREADY, 5000));
    closeSource();
}

TEST_F(UiAcquisition, StopNameTakenByAnEventCancelsAndTheCloseIsNotDelivered) {
    // Events and semaphores share one namespace, so creating a semaphore under this name fails
    // while the event exists. It has to be in place before enabling, when the DS main thread makes
    // its semaphores.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, stop.c_str());
    ASSERT_NE(event, nullptr);
    load();
    // Calls enable directly: enableWithUi() would wait for a complete set of semaphores that
    // cannot come about here.
    ASSERT_EQ(host->enable(true), TWRC_SUCCESS);
    ASSERT_TRUE(host->waitForNotification(MSG_CLOSEDSREQ, 5000));
    EXPECT_FALSE(semaphoreExists(ready));
    closeSource();
    CloseHandle(event);
    std::string log = source->logText();
    EXPECT_NE(log.find("Failed to create external provider events instance"), std::string::npos) << log;
    // The thread has already ended by the time the source is closed, so the close command has no
    // receiver; closing must succeed all the same.
    EXPECT_NE(log.find("Failed to send close command to DS main thread"), std::string::npos) << log;
    EXPECT_NE(log.find("{e=SendError(..)}"), std::string::npos) << log;
    EXPECT_EQ(count(log, "Scan window thread started"), 0) << log;
    EXPECT_EQ(notificationsOf(MSG_CLOSEDSREQ), 1);
}

TEST_F(UiAcquisition, ProviderEndingWithCode3IsShownInTheWindow) {
    // Set before the source starts the provider, because a child process receives a copy of the
    // environment as it is at its creation.
    SetEnvironmentVariableW(L"LF_CHILD_EXIT_CODE", L"3");
    load("external_provider_exe_path = " + testhost::tomlPath(testenv::binary_dir() / "report_child.exe") + "\n");
    enableWithUi();
    HWND window = nullptr;
    ASSERT_TRUE(waitUntil(5000, [&] { return (window = scanWindow()) != nullptr; }));
    // The text is polled because the window appears before the child process has run and its exit
    // status has been reported.
    EXPECT_TRUE(waitUntil(8000, [&] {
        return infoText(window) == L"External provider executable finished with error: ExitStatus(ExitStatus(3))";
    })) << std::string(infoText(window).begin(), infoText(window).end());
    closeSource();
    // Removes the variable again, since the environment is shared by all tests in this process.
    SetEnvironmentVariableW(L"LF_CHILD_EXIT_CODE", nullptr);
    std::string log = source->logText();
    EXPECT_NE(log.find("{status=ExitStatus(ExitStatus(3))} External provider executable finished with error"),
              std::string::npos)
        << log;
}

// load() gets no extra line here, so the configuration names no provider.
TEST_F(UiAcquisition, NoProviderConfiguredShowsTheWarningText) {
    load();
    enableWithUi();
    HWND window = nullptr;
    ASSERT_TRUE(waitUntil(5000, [&] { return (window = scanWindow()) != nullptr; }));
    EXPECT_TRUE(waitUntil(3000, [&] { return infoText(window) == L"No external provider executable path provided"; }));
    closeSource();
}

TEST_F(UiAcquisition, TheScannedImageIsCurrentForEveryOpenApplication) {
    load();
    // The second application opens before the scan, so it already holds a picture from its own
    // opening. That makes the later size check show that the scan replaced it.
    Host other(source->entry(), 22);
    ASSERT_EQ(other.open(), TWRC_SUCCESS);
    auto image = makeBmp(6, 2);
    testenv::write_bytes(dir.path() / "in" / "image.bmp", image);
    enableWithUi();
    ASSERT_TRUE(releaseSemaphore(fileReady));
    ASSERT_TRUE(host->waitForNotification(MSG_XFERREADY, 5000));
    transferNative();
    TW_USERINTERFACE ui{};
    ASSERT_EQ(host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);

    // The other application enables without user interface: it is offered
    // the scanned image, not its own open's built-in picture.
    ASSERT_EQ(other.enable(false), TWRC_SUCCESS);
    TW_IMAGEINFO info{};
    ASSERT_EQ(other.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    // Width and height are those given to makeBmp(6, 2), so the two values also show that they
    // have not been swapped.
    EXPECT_EQ(info.ImageWidth, 6);
    EXPECT_EQ(info.ImageLength, 2);
    TW_PENDINGXFERS pending{};
    // The second application unwinds its own states and closes first, while the fixture's host
    // still has the source open.
    other.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    other.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    EXPECT_EQ(other.close(), TWRC_SUCCESS);
    closeSource();
}

TEST_F(UiAcquisition, HostCallsFromInsideTheNotificationOnTheDsMainThread) {
    load();
    // Atomic because the handler writes them on the DS main thread while the test thread polls.
    // 0xFFFF marks a result that has not been written yet.
    std::atomic<TW_UINT16> infoRc{0xFFFF}, closeRc{0xFFFF};
    std::atomic<bool> nestedOnOtherThread{false};
    std::thread::id hostThread = std::this_thread::get_id();
    host->onNotify([&](TW_UINT16 msg) {
        if (msg != MSG_XFERREADY) return;
        nestedOnOtherThread = std::this_thread::get_id() != hostThread;
        // The state moves to 6 only when the manager returns, so the whole
        // acquisition runs from here in state 5... the host sees state 5.
        TW_USERINTERFACE ui{};
        host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        // Written last in the handler, so once the test sees a value here, nestedOnOtherThread has
        // been set as well.
        closeRc = host->close();
    });
    enableWithUi();
    ASSERT_TRUE(releaseSemaphore(fileReady));
    ASSERT_TRUE(waitUntil(8000, [&] { return closeRc.load() != 0xFFFF; }));
    EXPECT_TRUE(nestedOnOtherThread);
    EXPECT_EQ(closeRc.load(), TWRC_SUCCESS);
    // The DS main thread was not joined from itself: it ends on its own.
    EXPECT_TRUE(waitUntil(8000, [&] { return !semaphoreExists(ready); }));
    EXPECT_TRUE(waitUntil(3000, [&] { return source->logText().find("DS main thread exiting") != std::string::npos; }));
    (void)infoRc;
}

// Runs the scan notification against a steady stream of calls from another thread. If each side
// held a lock the other needs, neither would go on and the time limit would expire.
TEST_F(UiAcquisition, ScanNotifyingWhileAHostThreadSendsTriplets) {
    load();
    enableWithUi();
    std::atomic<bool> stopHammering{false};
    std::thread hammer([&] {
        while (!stopHammering) {
            // MSG_GET only asks for the pending count and does not change the state, so the loop
            // can run at any point of the acquisition.
            TW_PENDINGXFERS pending{};
            host->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending);
        }
    });
    ASSERT_TRUE(releaseSemaphore(fileReady));
    bool delivered = false;
    // The outer limit is longer than the inner wait of 8000. A notification that merely fails to
    // arrive leaves delivered false, while a blocked wait fails this line instead.
    EXPECT_TRUE(testhost::finishesWithin(10000, [&] { delivered = host->waitForNotification(MSG_XFERREADY, 8000); }));
    // The flag must be set before join(), as the loop has no other way to end.
    stopHammering = true;
    hammer.join();
    EXPECT_TRUE(delivered);
    closeSource();
}

namespace {

BOOL CALLBACK countScanWindows(HWND hwnd, LPARAM param) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t title[128] = {};
    GetWindowTextW(hwnd, title, 128);
    if (pid == GetCurrentProcessId() && std::wstring(title) == L"QRLN Orvik TWAIN") ++*reinterpret_cast<int*>(param);
    // Always continues, unlike findScanWindow, because every match has to be counted.
    return TRUE;
}

int scanWindowCount() {
    int n = 0;
    EnumWindows(countScanWindows, reinterpret_cast<LPARAM>(&n));
    return n;
}

}  // namespace

// Two copies of the library from two folders in one process: each shows its
// own scan window, whichever registered its window class first.
TEST(TwoCopies, EachShowsItsScanWindow) {
    // Declared first so that the folders are destroyed last, after the hosts and then the
    // libraries loaded from them.
    testenv::TempDir first{"copy1"}, second{"copy2"};
    std::vector<std::unique_ptr<LoadedSource>> sources;
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<testhost::SemaphoreNames> names;
    for (testenv::TempDir* dir : {&first, &second}) {
        names.emplace_back("lf_test");
        std::filesystem::create_directory(dir->path() / "in");
        std::string config = testhost::sessionConfig(dir->path() / "in", names.back());
        sources.push_back(std::make_unique<LoadedSource>(dir->path(), config));
        hosts.push_back(std::make_unique<Host>(sources.back()->entry(), 31));
        ASSERT_EQ(hosts.back()->setEntryPoint(), TWRC_SUCCESS);
        ASSERT_EQ(hosts.back()->open(), TWRC_SUCCESS);
    }
    // If both entries had the same address, one module would be serving both hosts and the test
    // would say nothing about two copies.
    ASSERT_NE(sources[0]->entry(), sources[1]->entry()) << "one copy loaded twice";
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(hosts[i]->enable(true), TWRC_SUCCESS);
        ASSERT_TRUE(waitUntil(5000, [&] { return names[i].allExist(); }));
    }
    // The semaphores can exist before the windows do, so the count is polled until both are shown.
    EXPECT_TRUE(waitUntil(5000, [] { return scanWindowCount() == 2; })) << scanWindowCount();
    for (std::size_t i = 0; i < 2; ++i) {
        TW_USERINTERFACE ui{};
        hosts[i]->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        EXPECT_TRUE(testhost::finishesWithin(10000, [&] { EXPECT_EQ(hosts[i]->close(), TWRC_SUCCESS); }));
        std::string log = sources[i]->logText();
        // Each copy has its own log, so a failure to register the class or create the window is
        // traced to the copy it happened in.
        EXPECT_EQ(log.find("Scan window main loop failed"), std::string::npos) << log;
    }
    // Not polled: once both closes have returned, no scan window may be left.
    EXPECT_EQ(scanWindowCount(), 0);
}

// ---- Hosts whose callback only sets a flag and whose thread waits in GetMessage ----

TEST_F(UiAcquisition, AHostWaitingInGetMessageIsWokenToTransferTheScan) {
    load();
    auto image = makeBmp(4, 3);
    testenv::write_bytes(dir.path() / "in" / "image.bmp", image);
    // Created before enabling, so that it is in place for the first notification.
    testhost::GetMessageWaiter waiter(*host);
    enableWithUi();
    ASSERT_TRUE(releaseSemaphore(fileReady));
    // The callback only records the message; the wait ends only if the source also wakes the
    // thread blocked in GetMessage. The transfer then runs on the host's thread, as it would in a
    // real application.
    ASSERT_EQ(waiter.wait(5000), MSG_XFERREADY) << "the host's GetMessage was never woken";
    auto dib = transferNative();
    ASSERT_EQ(dib.size(), image.size() - 14);
    EXPECT_TRUE(std::equal(dib.begin(), dib.end(), image.begin() + 14));
    closeSource();
}

TEST_F(UiAcquisition, AHostWaitingInGetMessageIsWokenToCloseOnCancel) {
    load();
    testhost::GetMessageWaiter waiter(*host);
    enableWithUi();
    // Uses the stop semaphore, which leads to the same request as the Cancel button without
    // depending on the window.
    ASSERT_TRUE(releaseSemaphore(stop));
    ASSERT_EQ(waiter.wait(5000), MSG_CLOSEDSREQ) << "the host's GetMessage was never woken";
    closeSource();
    // Counted after closing as well, to show that the close did not add a second request.
    EXPECT_EQ(notificationsOf(MSG_CLOSEDSREQ), 1);
}

// ---- Enabling with the user interface again within one opening ----

// Once the recorded main loop has used its callbacks, or its thread has
// ended, a new enabling could never deliver: it is refused at once and the
// source stays in state 4. (Before any scan it still succeeds:
// SecondEnablingWhileAMainLoopIsRecordedOnlyWarns.)
TEST_F(UiAcquisition, EnablingAgainOnceTheMainLoopCannotDeliverIsRefused) {
    // Each case brings the main loop to a point where it cannot deliver: callbacks used by a scan,
    // used by a cancel, or thread ended. The checks after it are the same for all three.
    struct Case {
        const char* name;
        bool stopNameTaken;  // the semaphores cannot be made: the thread ends at once
        std::function<void()> firstEnablingEnds;
    } cases[] = {
        {"after the scan", false,
         [&] {
             enableWithUi();
             ASSERT_TRUE(releaseSemaphore(fileReady));
             ASSERT_TRUE(host->waitForNotification(MSG_XFERREADY, 5000));
             // Finishing the transfer leaves the transfer state, so the MSG_DISABLEDS that follows
             // is in sequence.
             transferNative();
         }},
        {"after the cancel", false,
         [&] {
             enableWithUi();
             ASSERT_TRUE(releaseSemaphore(stop));
             ASSERT_TRUE(host->waitForNotification(MSG_CLOSEDSREQ, 5000));
         }},
        {"after the thread ended", true,
         [&] {
             ASSERT_EQ(host->enable(true), TWRC_SUCCESS);
             ASSERT_TRUE(host->waitForNotification(MSG_CLOSEDSREQ, 5000));
             // The notification arrives while the thread is still running; its error line is
             // awaited so that the next enabling meets a thread that is ending.
             ASSERT_TRUE(waitUntil(5000, [&] { return count(source->logText(), "Error in DS main thread") > 0; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's semaphore names. Creating the event fails if an earlier
        // case left its stop semaphore open, which the check below reports.
        HANDLE event = c.stopNameTaken ? CreateEventA(nullptr, TRUE, FALSE, stop.c_str()) : nullptr;
        if (c.stopNameTaken) ASSERT_NE(event, nullptr) << "the stop name is still a semaphore";
        load();
        c.firstEnablingEnds();
        TW_USERINTERFACE ui{};
        ASSERT_EQ(host->call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);

        // The log file is the same for every case (same library path).
        const int warnings = count(source->logText(), "Main loop is already running, skipping start");
        EXPECT_EQ(host->enable(true), TWRC_FAILURE);
        EXPECT_EQ(host->status(), TWCC_SEQERROR);
        EXPECT_EQ(count(source->logText(), "Main loop is already running, skipping start"), warnings + 1);
        // Still state 4: enabling without user interface is admitted.
        EXPECT_EQ(host->enable(false), TWRC_SUCCESS);
        closeSource();
        // Held until the source is closed, so the name stays taken for the whole case.
        if (event) CloseHandle(event);
        // The host goes first because it calls into the library. Both are reset before the next
        // load(), which would otherwise build the new source while the old one still exists.
        host.reset();
        source.reset();
    }
}
