// Start-up of the shipped DLL as a host process sees it: the one-time build,
// its log, transfer-folder cleaning and the fatal box.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_env.h"
#include "twain_host.h"

using testhost::Host;
using testhost::LoadedSource;
using testenv::count;

namespace {

// Waits for the fatal box, returns its text and presses OK.
std::string dismissFatalBox(int timeoutMs) {
    // A steady clock keeps the wait the same length if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        HWND box = FindWindowW(nullptr, L"Fatal error during initialization");
        if (box) {
            wchar_t text[4096] = {};
            GetDlgItemTextW(box, 0xFFFF, text, 4096);
            // Posted, not sent: the box's own thread handles it in its message loop, and this
            // thread can go on to join it.
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            std::wstring w = text;
            // Keeps the low byte of each character, which is enough for the ASCII fragments the
            // tests search for.
            return std::string(w.begin(), w.end());
        }
        Sleep(20);
    }
    // Differs from an empty string, which would mean a box was found but its text could not be
    // read.
    return "<no box>";
}

// A window on the building thread whose procedure calls DS_Entry: the fatal
// box's message loop dispatches to it while the build is still running.
struct Reentry {
    DSENTRYPROC entry = nullptr;
    // DS_Entry returns an unsigned 16-bit code, so -1 can only mean that the window procedure has
    // not stored a result yet.
    std::atomic<int> rc{-1};
};
// A window procedure gets no pointer of the test's own here, so it finds the record through this
// global. It is set before the building thread starts and cleared after that thread is joined.
Reentry* g_reentry = nullptr;

LRESULT CALLBACK reentryProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP) {
        TW_IDENTITY id{};
        g_reentry->rc = g_reentry->entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// Two threads race to make the first call. Both must get success, yet each stage may appear in the
// log once, which shows that one call built and the other shared the result.
TEST(Startup, BuildsOnceForConcurrentFirstCallsAndLogsTheStages) {
    testenv::TempDir dir("startup");
    std::filesystem::create_directory(dir / "in");
    LoadedSource source(dir.path(), testhost::isolatedConfig(dir / "in"));
    std::atomic<int> successes{0};
    auto first_call = [&] {
        TW_IDENTITY id{};
        if (source.entry()(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id) == TWRC_SUCCESS) ++successes;
    };
    std::thread a(first_call), b(first_call);
    a.join();
    b.join();
    EXPECT_EQ(successes, 2);

    std::string log = source.logText();
    EXPECT_EQ(count(log, "TWAIN Data Source initializing"), 1) << log;
    EXPECT_EQ(count(log, "TWAIN Data Source initialized successfully"), 1) << log;
    EXPECT_NE(log.find("] INFO [lumenfeed::data_source] "), std::string::npos) << log;
    EXPECT_NE(log.find("{ver=\"0.1.7\"} Package internal version"), std::string::npos) << log;
    // The path is a quoted value with its backslashes doubled.
    std::string dll = source.dllPath().string();
    std::string escaped;
    // C:\a is expected in the log as C:\\a.
    for (char c : dll) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(log.find("{ds_path=\"" + escaped + "\"} TWAIN Data Source initializing"), std::string::npos) << log;
}

// The extension alone decides, in either case of letters. ".png" stays because a leading dot makes
// it a bare name without extension, and "x.png.txt" stays because its last extension is .txt. The
// folder old.png stays too, along with the image inside it, so cleaning neither removes folders
// nor descends into them.
TEST(Startup, CleansImageFilesOfTheTransferFolder) {
    testenv::TempDir dir("startup");
    auto in = dir / "in";
    std::filesystem::create_directory(in);
    for (auto* name : {"a.PNG", "b.jpeg", "c.Webp", "d.JPG", "e.bmp", "notes.txt", ".png", "x.png.txt"})
        testenv::write_file(in / name, "x");
    std::filesystem::create_directory(in / "old.png");
    testenv::write_file(in / "old.png" / "f.png", "x");

    LoadedSource source(dir.path(), testhost::isolatedConfig(in));
    Host host(source.entry());
    TW_IDENTITY id{};
    // The first call runs the build, and cleaning is part of it, so the folder can be checked as
    // soon as this returns.
    ASSERT_EQ(host.callNullOrigin(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);

    for (auto* name : {"a.PNG", "b.jpeg", "c.Webp", "d.JPG", "e.bmp"}) EXPECT_FALSE(std::filesystem::exists(in / name));
    for (auto* name : {"notes.txt", ".png", "x.png.txt"}) EXPECT_TRUE(std::filesystem::exists(in / name));
    EXPECT_TRUE(std::filesystem::exists(in / "old.png" / "f.png"));
    std::string log = source.logText();
    // Five warnings for five removed files: the names that were kept must not cause a warning of
    // their own.
    EXPECT_EQ(count(log, "WARN [lumenfeed::data_source]"), 5) << log;
    EXPECT_EQ(count(log, "Removing old file from transfer folder"), 5) << log;
    EXPECT_EQ(count(log, "Cleaning transfer folder"), 1) << log;
}

TEST(Startup, CleaningCanBeSwitchedOff) {
    testenv::TempDir dir("startup");
    auto in = dir / "in";
    std::filesystem::create_directory(in);
    testenv::write_file(in / "image.png", "x");
    LoadedSource source(dir.path(), testhost::isolatedConfig(in, "empty_transfer_folder_on_start = false\n"));
    Host host(source.entry());
    TW_IDENTITY id{};
    ASSERT_EQ(host.callNullOrigin(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(in / "image.png"));
    std::string log = source.logText();
    EXPECT_EQ(count(log, "Transfer folder cleaning is disabled"), 1) << log;
    EXPECT_EQ(count(log, "Cleaning transfer folder"), 0) << log;
}

TEST(Startup, UnparsableConfigShowsOneBoxAndRefusesEveryLaterCall) {
    testenv::TempDir dir("startup");
    LoadedSource source(dir.path(), "major_ver = 1\nmajor_ver = 2\n");
    // Preset to a value other than TWRC_FAILURE, so the check below passes only if the call really
    // returned failure.
    TW_UINT16 rc = 0xFFFF;
    // DS_Entry does not return until the box is closed, so it runs on its own thread while this
    // one presses OK. rc is read only after the join.
    std::thread first([&] {
        TW_IDENTITY id{};
        rc = source.entry()(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
    });
    std::string text = dismissFatalBox(10000);
    first.join();
    EXPECT_EQ(rc, TWRC_FAILURE);
    // Searching backwards from index 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind("TOML parse error at line 2, column 1", 0), 0u) << text;
    EXPECT_NE(text.find("duplicate key `major_ver` in document root"), std::string::npos) << text;

    // No second box in the same load.
    TW_STATUS status{};
    EXPECT_EQ(source.entry()(nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_FAILURE);
    // Leaves time for a late box to appear before its absence is checked.
    Sleep(200);
    EXPECT_EQ(FindWindowW(nullptr, L"Fatal error during initialization"), nullptr);

    std::string log = source.logText();
    EXPECT_NE(log.find("Package internal version"), std::string::npos) << log;
    EXPECT_EQ(log.find("duplicate key"), std::string::npos) << log;  // the failure itself is not logged

    // A new load builds afresh and shows the box again.
    source.unload();
    // The same bad text must bring up the box again: the remembered failure has to go with the
    // unloaded DLL.
    LoadedSource again(dir.path(), "major_ver = 1\nmajor_ver = 2\n");
    std::thread second([&] {
        TW_IDENTITY id{};
        again.entry()(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
    });
    EXPECT_NE(dismissFatalBox(10000), "<no box>");
    second.join();
}

// Windows refuses to delete a read-only file with error 5, access denied, and that number must
// reach the text of the box.
TEST(Startup, UndeletableImageFileFailsStartUp) {
    testenv::TempDir dir("startup");
    auto in = dir / "in";
    std::filesystem::create_directory(in);
    testenv::write_file(in / "locked.png", "x");
    SetFileAttributesW((in / "locked.png").c_str(), FILE_ATTRIBUTE_READONLY);
    LoadedSource source(dir.path(), testhost::isolatedConfig(in));
    std::thread first([&] {
        TW_IDENTITY id{};
        source.entry()(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
    });
    std::string text = dismissFatalBox(10000);
    first.join();
    EXPECT_NE(text.find("(os error 5)"), std::string::npos) << text;
    // The line is present although the file could not be removed, so it announces the attempt and
    // not the outcome.
    EXPECT_NE(source.logText().find("Removing old file from transfer folder"), std::string::npos);
    // Made writable again so that the TempDir destructor, which ignores errors, can delete it.
    SetFileAttributesW((in / "locked.png").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The order is: the building thread creates a helper window and calls DS_Entry, the bad setting
// raises the box, and a message posted to the helper makes that same thread enter DS_Entry again.
// The inner call must fail at once, since waiting for a build lower on its own stack would never
// end.
TEST(Startup, CallReenteredFromTheFatalBoxDoesNotWaitForItsOwnBuild) {
    testenv::TempDir dir("startup");
    LoadedSource source(dir.path(), "show_sdk_window = 3\n");
    Reentry reentry;
    reentry.entry = source.entry();
    g_reentry = &reentry;
    // Written by the building thread and read by this one, hence atomic.
    std::atomic<HWND> helper{nullptr};
    std::thread building([&] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = reentryProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"lumenfeed-reentry-test";
        RegisterClassW(&wc);
        // The window has to belong to the building thread, because messages are dispatched on the
        // thread that created the window. HWND_MESSAGE makes it a message-only window that is
        // never shown.
        helper = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        TW_IDENTITY id{};
        source.entry()(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
        // Only the creating thread may destroy a window, and the class cannot be unregistered
        // while a window of it exists.
        DestroyWindow(helper);
        UnregisterClassW(wc.lpszClassName, wc.hInstance);
    });
    // While the box is up on the building thread, make that thread call
    // DS_Entry again from the box's message loop.
    for (int i = 0; i < 500 && !FindWindowW(nullptr, L"Fatal error during initialization"); ++i) Sleep(20);
    // The helper is stored before DS_Entry is called, so once the box is visible the handle is
    // set. A null here means the window could not be created.
    ASSERT_NE(helper.load(), nullptr);
    PostMessageW(helper, WM_APP, 0, 0);
    // Waits up to 5 seconds (250 times 20 ms) while the box is still open. The result must arrive
    // before the box is dismissed, otherwise it would not prove that the inner call returned
    // during the build.
    for (int i = 0; i < 250 && reentry.rc == -1; ++i) Sleep(20);
    EXPECT_EQ(reentry.rc.load(), TWRC_FAILURE);
    std::string text = dismissFatalBox(10000);
    building.join();
    // Cleared only after the join, when no window procedure can use it any more.
    g_reentry = nullptr;
    EXPECT_NE(text.find("invalid type: integer `3`, expected a boolean"), std::string::npos) << text;
}
