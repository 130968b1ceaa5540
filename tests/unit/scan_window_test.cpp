// The scan window driven from outside, as a user and the DS main thread
// would: under Wine and Xvfb, against the real window.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "command.h"
#include "data_source.h"
#include "provider_log_capture.h"
#include "scan_window.h"
#include "sys.h"
#include "test_env.h"
#include "window.h"

namespace lumenfeed {
namespace {

using namespace std::chrono_literals;

// Ends the test program when a step hangs (a hang would stop CI for good).
// The step itself runs on the calling thread, with no delay before it.
class Watchdog {
public:
    // Only the pointer to the step's name is kept, so the text must outlive the watchdog; the
    // callers pass literals.
    Watchdog(std::chrono::milliseconds limit, const char* what)
        : thread_([this, limit, what] {
              std::unique_lock lock(mutex_);
              // The predicate form ignores false wake-ups and sees a flag that was set before the
              // wait began. It also looks at the flag once more when time runs out, so a step that
              // ends right at the limit does not abort the run.
              if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
                  std::fprintf(stderr, "%s did not finish within %lld ms\n", what,
                               static_cast<long long>(limit.count()));
                  // abort() need not write out buffered output, so the message is flushed first.
                  std::fflush(stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            // Setting the flag under the lock closes the gap between the timer thread's look at it
            // and its wait. Otherwise the notification could fall in between, and the join would
            // last until the limit.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        // Required: destroying a std::thread that is still joinable terminates the program.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Must stay the last member. The thread starts as soon as it is constructed and uses the
    // mutex, the condition variable and the flag at once.
    std::thread thread_;
};

// If f throws or returns early, the watchdog's destructor still stops the timer.
template <class F>
void within(std::chrono::milliseconds limit, const char* what, F f) {
    Watchdog watchdog(limit, what);
    f();
}

// Polls every 5 ms. The predicate runs before the clock is read, so it is tried at least once even
// with a zero limit, and once more after the last sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// For a window of this process the call sends a message to the thread that owns it, so it waits
// until that thread handles messages. Text beyond 1023 characters is cut, and a failure looks the
// same as an empty text.
std::wstring text_of(HWND hwnd) {
    wchar_t buffer[1024];
    int n = GetWindowTextW(hwnd, buffer, 1024);
    return std::wstring(buffer, n > 0 ? n : 0);
}

std::wstring class_of(HWND hwnd) {
    wchar_t buffer[256];
    int n = GetClassNameW(hwnd, buffer, 256);
    return std::wstring(buffer, n > 0 ? n : 0);
}

// Carries the wanted title into the enumeration callback and the matches back out, through its
// single LPARAM.
struct WindowSearch {
    std::wstring title;
    std::vector<HWND> found;
};

BOOL CALLBACK collect_window(HWND hwnd, LPARAM lparam) {
    auto* search = reinterpret_cast<WindowSearch*>(lparam);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // The process is compared first, so windows of other programs are not asked for their text.
    if (pid == GetCurrentProcessId() && text_of(hwnd) == search->title) search->found.push_back(hwnd);
    // TRUE keeps the enumeration going, so that a second window with the same title is found as
    // well.
    return TRUE;
}

// Top-level windows of this process with the title (other test programs
// share the display).
std::vector<HWND> own_windows(const std::wstring& title) {
    WindowSearch search{title, {}};
    // EnumWindows returns only after the last callback, so passing the address of a local is fine.
    EnumWindows(collect_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Walks the direct children from the top of the Z order down. The tests use the result by index: 0
// is Scan, 1 is Cancel, 2 is the text box.
std::vector<HWND> children_of(HWND parent) {
    std::vector<HWND> children;
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
    return children;
}

// The window with its three controls created.
HWND wait_for_window(const std::wstring& title) {
    // Stays null when the time runs out, so callers assert on the result before they use it.
    HWND found = nullptr;
    eventually([&] {
        auto windows = own_windows(title);
        // The window can be found before its thread has added the controls. Waiting for all three
        // keeps the callers' indexes in range. Two windows with the title count as not found.
        if (windows.size() == 1 && children_of(windows[0]).size() == 3) found = windows[0];
        return found != nullptr;
    });
    return found;
}

// A timeout and any other receive error both give nullopt. That never equals a Command, so a
// missing command fails a comparison, and the tests also use it to show that nothing more arrives.
std::optional<Command> receive(Receiver<Command>& receiver, std::chrono::milliseconds limit = 5s) {
    auto got = receiver.recv_timeout(limit);
    if (!got) return std::nullopt;
    return got.value();
}

int screen_dpi() {
    HDC dc = GetDC(nullptr);
    int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    return dpi;
}

// The window's client area, as the screen shows it, as a 24-bit BMP file
// (without a window manager on the display there is no frame to show).
void save_screenshot(HWND hwnd, const std::filesystem::path& file) {
    RECT r;
    GetClientRect(hwnd, &r);
    // A RECT has the layout of two POINTs, so both corners are converted from client to screen
    // coordinates in one call.
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
    int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    // Made to match the screen, not the memory DC: a new memory DC holds a monochrome bitmap, and
    // a match for that would lose the colours.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // GetDIBits needs the bitmap not to be selected into a DC, and neither can a selected bitmap
    // be deleted.
    SelectObject(memory, old);

    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = w;
    // A positive height means that the rows run from bottom to top, the usual order in a BMP file.
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    // Rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and become 16, while 320
    // pixels take 960 and stay so.
    int stride = (w * 3 + 3) & ~3;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(stride) * h);
    // A 24-bit image has no colour table, so the header alone can stand in for the whole
    // BITMAPINFO.
    GetDIBits(memory, bitmap, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);

    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    // The pixels follow directly after the two headers. Both headers must be complete before their
    // bytes are copied below.
    header.bfOffBits = sizeof header + sizeof info;
    header.bfSize = header.bfOffBits + static_cast<DWORD>(pixels.size());
    std::vector<unsigned char> bytes(reinterpret_cast<unsigned char*>(&header),
                                     reinterpret_cast<unsigned char*>(&header) + sizeof header);
    bytes.insert(bytes.end(), reinterpret_cast<unsigned char*>(&info),
                 reinterpret_cast<unsigned char*>(&info) + sizeof info);
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    testenv::write_bytes(file, bytes);
}

std::size_t count_of(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// A test chooses the data source, opens the window, finds it by its title and then acts on it with
// window messages. What the window does comes back as commands in receiver_ and as lines in log_.
class ScanWindowTest : public ::testing::Test {
protected:
    ScanWindowTest() {
        // Static, so it goes on counting over the fixtures of one run. Together with the process
        // id it gives every test a title of its own.
        static int counter = 0;
        product_ = "LF Scan " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        title_ = sys::widen(product_);
    }

    // Has to be called before open(), since the window takes its title and whether it is shown
    // from this source.
    void use_data_source(bool show) {
        DataSource data;
        data.config.product_name = product_;
        data.config.show_sdk_window = show;
        cell_ = std::make_unique<DataSourceCell>(std::move(data));
        set_scan_window_data_source_for_tests([this] { return cell_.get(); });
    }

    ~ScanWindowTest() override {
        // A test that stops at a failed assertion leaves its window open. The window must be
        // closed while the channel and the data source still exist.
        if (window_.has_window()) within(10s, "close at teardown", [&] { window_.close(); });
        // The lookup set in use_data_source points into this fixture and must not outlive it.
        set_scan_window_data_source_for_tests(nullptr);
    }

    void open() { window_ = ScanWindow::open(sender_); }
    void close() {
        within(10s, "ScanWindow::close", [&] { window_.close(); });
    }

    testenv::ProviderLogCapture log_;
    std::string product_;
    std::wstring title_;
    std::unique_ptr<DataSourceCell> cell_;
    // Must stay above the two references, which are bound to its halves.
    std::pair<Sender<Command>, Receiver<Command>> channel_ = make_channel<Command>();
    Sender<Command>& sender_ = channel_.first;
    Receiver<Command>& receiver_ = channel_.second;
    // Declared last and so destroyed first, while the channel, the data source and the log capture
    // are still there.
    ScanWindow window_;
};

TEST_F(ScanWindowTest, ShownWindowLayoutAt96Dpi) {
    // The sizes below are plain pixel counts that hold only without scaling.
    if (screen_dpi() != 96) GTEST_SKIP() << "display is not at 96 dpi";
    use_data_source(true);
    open();
    HWND hwnd = wait_for_window(title_);
    ASSERT_TRUE(hwnd);
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != FALSE; }));

    // The masks here and on the next line take out bits that the system adds to a top-level window
    // by itself.
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & ~WS_CLIPSIBLINGS, 0x12C80000);
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
    EXPECT_EQ(GetWindow(hwnd, GW_OWNER), nullptr);
    EXPECT_EQ(GetParent(hwnd), nullptr);
    EXPECT_EQ(GetMenu(hwnd), nullptr);
    EXPECT_TRUE(GetClassLongW(hwnd, GCL_STYLE) & CS_DBLCLKS);
    // A class can name a system colour in place of a brush by giving its index plus one.
    EXPECT_EQ(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND), static_cast<ULONG_PTR>(COLOR_BTNFACE + 1));
    EXPECT_EQ(GetClassLongPtrW(hwnd, GCLP_HICON), 0u);
    EXPECT_EQ(GetClassLongPtrW(hwnd, GCLP_HCURSOR), reinterpret_cast<ULONG_PTR>(LoadCursorW(nullptr, IDC_ARROW)));

    RECT client;
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, 320);
    EXPECT_EQ(client.bottom, 200);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    // The client area is what is centred, not the frame: 160 and 100 are half of its 320 by 200
    // pixels.
    EXPECT_EQ(origin.x, GetSystemMetrics(SM_CXSCREEN) / 2 - 160);
    EXPECT_EQ(origin.y, GetSystemMetrics(SM_CYSCREEN) / 2 - 100);

    struct Expected {
        const wchar_t* kind;
        const wchar_t* text;
        int x, y, w, h;
        LONG style;
        LONG ex_style;
    };
    const Expected expected[] = {
        {L"Button", L"&Scan", 5, 5, 80, 30, 0x50030000, 0},
        {L"Button", L"&Cancel", 5, 40, 80, 30, 0x50030000, 0},
        {L"Edit", L"", 5, 80, 310, 115, 0x50031944, WS_EX_CLIENTEDGE},
    };
    auto children = children_of(hwnd);  // in creation order
    ASSERT_EQ(children.size(), 3u);
    // A null answer would mean that the control still uses the system font. The loop then checks
    // that all three share this one.
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(children[0], WM_GETFONT, 0, 0));
    EXPECT_NE(font, nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(sys::narrow(expected[i].text));
        HWND c = children[i];
        EXPECT_EQ(class_of(c), expected[i].kind);
        EXPECT_EQ(text_of(c), expected[i].text);
        RECT r;
        GetWindowRect(c, &r);
        // Screen to client coordinates this time, as the expected positions are relative to the
        // window's client area.
        MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(r.left, expected[i].x);
        EXPECT_EQ(r.top, expected[i].y);
        EXPECT_EQ(r.right - r.left, expected[i].w);
        EXPECT_EQ(r.bottom - r.top, expected[i].h);
        // A focused push button shows as the default one; that bit is the
        // dialog manager's, not ours.
        EXPECT_EQ(GetWindowLongW(c, GWL_STYLE) & ~BS_DEFPUSHBUTTON, expected[i].style);
        EXPECT_EQ(GetWindowLongW(c, GWL_EXSTYLE), expected[i].ex_style);
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)), font);
    }

    // The focus moves on from the window to the Scan button.
    DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
    // The focus belongs to the window's own thread, and GetFocus would only report that of the
    // calling one. It is set after the window appears, hence the polling.
    EXPECT_TRUE(eventually([&] {
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        return GetGUIThreadInfo(thread, &gui) && gui.hwndFocus == children[0];
    }));

    window_.set_processing_info_text("External provider executable started successfully. Waiting for semaphore events...");
    // Paints the window and its controls at once. The pause after it gives the display time to
    // show the result, because the picture is copied from the screen.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    std::this_thread::sleep_for(300ms);
    save_screenshot(hwnd, testenv::artifacts_dir() / "scan_window.bmp");

    close();
    EXPECT_EQ(receive(receiver_), Command::ScanWindowClosed);
    EXPECT_TRUE(own_windows(title_).empty());
}

TEST_F(ScanWindowTest, ButtonsSendScanAndCancel) {
    use_data_source(true);
    open();
    HWND hwnd = wait_for_window(title_);
    ASSERT_TRUE(hwnd);
    auto children = children_of(hwnd);

    // SendMessageW returns only when the window thread has handled the click, so the commands come
    // in a known order.
    SendMessageW(children[0], BM_CLICK, 0, 0);
    EXPECT_EQ(receive(receiver_), Command::Scan);
    SendMessageW(children[1], BM_CLICK, 0, 0);
    EXPECT_EQ(receive(receiver_), Command::Cancel);
    // The buttons do not close the window.
    EXPECT_TRUE(IsWindow(hwnd));

    close();
    EXPECT_EQ(receive(receiver_), Command::ScanWindowClosed);
    // Closing sends one command and nothing after it.
    EXPECT_FALSE(receive(receiver_, 200ms));

    // Read only after close() has ended the window thread, so its last lines are included.
    std::string text = log_.text();
    const char* in_order[] = {
        "DEBUG [lumenfeed::scan_window] ",
        "Scan window thread started",
        "INFO [lumenfeed::scan_window] ",
        "Scan button clicked",
        "{command=Scan} Command sent successfully",
        "Cancel button clicked",
        "{command=Cancel} Command sent successfully",
        "Closing scan window",
        "Window destroyed, sending ScanWindowClosed command",
        "{command=ScanWindowClosed} Command sent successfully",
        "Scan window thread finished",
    };
    std::size_t at = 0;
    for (const char* fragment : in_order) {
        auto next = text.find(fragment, at);
        ASSERT_NE(next, std::string::npos) << fragment << "\n" << text;
        // The search goes on from the start of the last match, not from its end, which is enough
        // because neighbouring fragments differ. The closing brace keeps {command=Scan} from
        // matching {command=ScanWindowClosed}.
        at = next;
    }
    EXPECT_EQ(text.find("Scan window main loop failed"), std::string::npos);
}

TEST_F(ScanWindowTest, ClosedByTheUserSendsOnlyScanWindowClosed) {
    use_data_source(true);
    open();
    HWND hwnd = wait_for_window(title_);
    ASSERT_TRUE(hwnd);
    wchar_t class_name[256] = {};
    ASSERT_GT(GetClassNameW(hwnd, class_name, 256), 0);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(receive(receiver_), Command::ScanWindowClosed);
    EXPECT_TRUE(eventually([&] { return !IsWindow(hwnd); }));

    // The box is gone with the window: the push fails and is logged.
    window_.set_processing_info_text("too late");
    std::string expected_e = log::debug_quote(sys::os_error_text(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_TRUE(log_.contains("{e=" + expected_e + "} Failed to set processing info text")) << log_.text();

    close();  // posts nothing, only waits for the ended thread
    EXPECT_FALSE(receive(receiver_, 200ms));
    close();
    // The class went with its last window (its procedure is this library's).
    WNDCLASSEXW registered{};
    registered.cbSize = sizeof registered;
    EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), class_name, &registered));

    std::string text = log_.text();
    EXPECT_EQ(count_of(text, "Closing scan window"), 1u);
    EXPECT_EQ(count_of(text, "No scan window to close"), 1u);
    EXPECT_EQ(count_of(text, "Window destroyed, sending ScanWindowClosed command"), 1u);
}

TEST_F(ScanWindowTest, CloseEndsTheThreadWhenCalledAtAnyMomentAfterOpen) {
    // Whether the window thread has created its window yet or not, close()
    // returns with the thread ended and no window left behind.
    use_data_source(true);
    // The zeros repeat the tightest race, in which close() may come before the window exists. The
    // longer delays let the creation get further each time.
    const int delays_ms[] = {0, 0, 0, 1, 5, 20, 100};
    for (int delay_ms : delays_ms) {
        SCOPED_TRACE(delay_ms);
        {
            // Covers the opening as well as the closing, so the window is closed directly here and
            // not through the fixture's close(), which has a watchdog of its own.
            Watchdog watchdog(10s, "open and close");
            open();
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            window_.close();
        }
        EXPECT_FALSE(window_.has_window());
        EXPECT_TRUE(own_windows(title_).empty());
        // Empties the inbox before the next round. The number of commands is not checked, since it
        // depends on how far the window got.
        while (receive(receiver_, 0ms)) {
        }
    }
    std::string text = log_.text();
    EXPECT_EQ(text.find("Scan window main loop failed"), std::string::npos) << text;
    // One line for each of the seven rounds, whether or not a window was created in it.
    EXPECT_EQ(count_of(text, "Scan window thread finished"), std::size(delays_ms));
    // A window that was created was destroyed, and said so once.
    EXPECT_EQ(count_of(text, "Closing scan window"), std::size(delays_ms));
}

TEST_F(ScanWindowTest, HiddenWindowIsNeverVisibleYetTakesTexts) {
    use_data_source(false);
    std::atomic<bool> watching{true}, seen_visible{false};
    // Started before open() and stopped after close(), so even a short flash while the window is
    // created or destroyed can be caught. It looks about once every millisecond.
    std::thread watcher([&] {
        while (watching) {
            for (HWND hwnd : own_windows(title_))
                if (IsWindowVisible(hwnd)) seen_visible = true;
            std::this_thread::sleep_for(1ms);
        }
    });
    open();
    HWND hwnd = wait_for_window(title_);
    ASSERT_TRUE(hwnd);
    EXPECT_TRUE(GetWindowLongW(hwnd, GWL_STYLE) & WS_MINIMIZE);
    EXPECT_FALSE(GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE);
    EXPECT_FALSE(GetWindowLongW(hwnd, GWL_STYLE) & WS_SYSMENU);

    window_.set_processing_info_text("No external provider executable path provided");
    // The box takes its text although the window is hidden. It can be read without polling,
    // because the text is in place when the setter returns.
    EXPECT_EQ(text_of(children_of(hwnd)[2]), L"No external provider executable path provided");
    // Lets the watcher look on for a while after the text was set.
    std::this_thread::sleep_for(200ms);
    close();
    watching = false;
    watcher.join();
    EXPECT_FALSE(seen_visible);
    EXPECT_EQ(receive(receiver_), Command::ScanWindowClosed);
}

TEST_F(ScanWindowTest, PushedTextsReadBackFromTheBox) {
    use_data_source(true);
    open();
    HWND hwnd = wait_for_window(title_);
    ASSERT_TRUE(hwnd);
    HWND box = children_of(hwnd)[2];
    // The texts cover non-ASCII characters, a line break and an empty text that has to clear the
    // box. One literal is split after \x9F because the e that follows would otherwise be read as a
    // further hex digit.
    const char* texts[] = {
        "External provider executable started successfully. Waiting for semaphore events...",
        "Failed to run external provider executable: Gr\xC3\xB6\xC3\x9F" "e \xE2\x9C\x93\r\nzweite Zeile",
        "",
    };
    for (const char* text : texts) {
        window_.set_processing_info_text(text);
        EXPECT_EQ(text_of(box), sys::widen(text));
    }
    EXPECT_FALSE(log_.contains("Failed to set processing info text"));
}

// A missing data source and one whose lock is poisoned must have the same effect: the title falls
// back to "Unknown" and the window is shown.
TEST_F(ScanWindowTest, TitleIsUnknownWithoutAUsableDataSource) {
    for (bool poisoned : {false, true}) {
        SCOPED_TRACE(poisoned);
        if (poisoned) {
            use_data_source(false);  // would hide the window, were the lock usable
            // The source asks for a hidden window, so a visible one proves that its settings were
            // not used.
            cell_->poison_for_tests();
        } else {
            set_scan_window_data_source_for_tests([] { return nullptr; });
        }
        open();
        HWND hwnd = wait_for_window(L"Unknown");
        ASSERT_TRUE(hwnd);
        EXPECT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != FALSE; }));
        EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & ~WS_CLIPSIBLINGS, 0x12C80000);
        // The window must be gone before the second round, which looks for the same title and
        // accepts only a single match.
        close();
        EXPECT_EQ(receive(receiver_), Command::ScanWindowClosed);
    }
}

TEST_F(ScanWindowTest, KeyboardNavigationAndFocus) {
    use_data_source(true);
    open();
    HWND hwnd = wait_for_window(title_);
    ASSERT_TRUE(hwnd);
    auto children = children_of(hwnd);
    DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
    // Null when the query fails, which matches none of the controls.
    auto focus = [&] {
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        return GetGUIThreadInfo(thread, &gui) ? gui.hwndFocus : nullptr;
    };
    // The initial focus is set after the controls appear. A Tab posted before that would start
    // from an unknown place.
    ASSERT_TRUE(eventually([&] { return focus() == children[0]; }));
    // Tab goes through IsDialogMessageW to the next control.
    PostMessageW(children[0], WM_KEYDOWN, VK_TAB, 0);
    EXPECT_TRUE(eventually([&] { return focus() == children[1]; }));
    // Space on the focused button presses it.
    PostMessageW(children[1], WM_KEYDOWN, VK_SPACE, 0);
    // The two top bits are set in any real key release: the key was down before and is now going
    // up.
    PostMessageW(children[1], WM_KEYUP, VK_SPACE, 0xC0000000);
    EXPECT_EQ(receive(receiver_), Command::Cancel);

    // Another window takes the activation; when ours gets it back, so does
    // the control that had the focus (not the first one).
    HWND other = CreateWindowExW(0, L"STATIC", L"LF other window", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(other);
    // The other window belongs to the test's thread, so this thread must handle its messages for
    // the activation to move. Both waits below therefore pump on each try.
    auto pump = [] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    };
    SetForegroundWindow(other);
    EXPECT_TRUE(eventually([&] {
        pump();
        return GetForegroundWindow() == other;
    }));
    SetForegroundWindow(hwnd);
    EXPECT_TRUE(eventually([&] {
        pump();
        // The focus is on Cancel, where Tab had put it. A window that simply focused its first
        // control would show Scan here.
        return GetForegroundWindow() == hwnd && focus() == children[1];
    }));
    // A window can only be destroyed by the thread that created it, which for this one is the
    // test's.
    DestroyWindow(other);
    close();
    EXPECT_EQ(receive(receiver_), Command::ScanWindowClosed);
}

TEST(SendCommand, IntoAGoneInboxLogsTheFailure) {
    testenv::ProviderLogCapture log;
    auto [sender, receiver] = make_channel<Command>();
    { auto gone = std::move(receiver); }
    // The receiver was moved into the block above and destroyed at its end, so the channel has no
    // receiving side left. The caller gets no error back; the log is the only trace.
    send_command(sender, Command::Cancel);
    std::string text = log.text();
    EXPECT_NE(text.find("ERROR [lumenfeed::scan_window] "), std::string::npos) << text;
    EXPECT_NE(text.find("{e=SendError(..), command=Cancel} Failed to send command"), std::string::npos) << text;
}

TEST(ScanWindowHolder, AnEmptyHolderOnlyLogs) {
    testenv::ProviderLogCapture log;
    ScanWindow empty;
    EXPECT_FALSE(empty.has_window());
    empty.close();
    empty.set_processing_info_text("nowhere");
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "No scan window to close"), 1u);
    // Setting a text on an empty holder does nothing and logs no failure, unlike a holder whose
    // window has gone.
    EXPECT_EQ(text.find("Failed"), std::string::npos);
}

// ---- the window layer on its own ----

TEST(WindowLayer, ScalesLikeMulDiv) {
    struct Case {
        int length, dpi, expected;
    };
    // The result is length * dpi / 96 with halves rounded up: 310 at 120 dpi is 387.5 and gives
    // 388, and 5 at 144 dpi is 7.5 and gives 8. Cutting off the fraction would give 387 and 7.
    const Case cases[] = {
        {320, 96, 320}, {200, 120, 250}, {320, 120, 400}, {115, 120, 144}, {310, 120, 388},
        {320, 144, 480}, {200, 144, 300}, {310, 144, 465}, {115, 144, 173}, {5, 144, 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::scale_for_dpi(c.length, c.dpi), c.expected) << c.length << " at " << c.dpi;
}

ui::WindowDesc layer_desc(const std::wstring& title) {
    ui::WindowDesc desc;
    desc.class_name = L"LumenfeedLayerTest";
    // Callers that look a window up by title have to add the same process id.
    desc.title = title + L" " + std::to_wstring(GetCurrentProcessId());
    desc.client_width = 100;
    desc.client_height = 60;
    desc.style = WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    return desc;
}

TEST(WindowLayer, ACloseRequestedBeforeRunMeansNoWindowAtAll) {
    auto window = std::make_shared<ui::Window>(layer_desc(L"LF layer early close"));
    auto button = window->add_control({ui::ControlDesc::Kind::Button, L"&Go", 5, 5, 60, 25,
                                       BS_PUSHBUTTON | WS_CHILD | WS_VISIBLE, 0});
    bool destroyed = false;
    window->on_message(WM_DESTROY, [&] { destroyed = true; });
    // There is no window to close yet, but the request is remembered: the later run() creates
    // nothing and returns success.
    EXPECT_EQ(window->request_close(), ui::Window::CloseResult::NoWindow);
    Status ran = ok();
    // run() handles messages until the window has gone, so if the early request were lost it would
    // not return. The watchdog turns that into a failure.
    within(10s, "Window::run after an early close", [&] { ran = window->run(ui::ShowCommand::Show); });
    EXPECT_TRUE(ran);
    // The handler did not run because there was no window to destroy.
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(window->handle(), nullptr);
    EXPECT_EQ(button->handle(), nullptr);
    EXPECT_TRUE(own_windows(L"LF layer early close " + std::to_wstring(GetCurrentProcessId())).empty());
}

TEST(WindowLayer, AFailedCreationIsReturnedWithTheSystemCode) {
    ui::WindowDesc desc = layer_desc(L"LF layer child");
    desc.style = WS_CHILD;  // a top-level window cannot be a child
    auto window = std::make_shared<ui::Window>(desc);
    Status ran = ok();
    within(10s, "Window::run of a window that cannot exist", [&] { ran = window->run(ui::ShowCommand::Show); });
    ASSERT_FALSE(ran);
    // The error holds the system's text for the code of the failed creation, with nothing added to
    // it.
    EXPECT_EQ(ran.error().message, sys::os_error_text(ERROR_TLW_WITH_WSCHILD));
    EXPECT_EQ(window->handle(), nullptr);
    EXPECT_EQ(window->request_close(), ui::Window::CloseResult::NoWindow);
}

TEST(WindowLayer, AFaultInAHandlerEndsRunWithTheWindowDestroyed) {
    ui::WindowDesc desc = layer_desc(L"LF layer fault");
    desc.style &= ~WS_VISIBLE;  // never shown: no need to wait for its unmapping
    auto window = std::make_shared<ui::Window>(desc);
    auto button = window->add_control({ui::ControlDesc::Kind::Button, L"&Go", 5, 5, 60, 25,
                                       BS_PUSHBUTTON | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0});
    std::atomic<bool> destroyed{false};
    // The exception starts inside a message handler and must come out of run() on the thread that
    // called it, with type and text intact.
    window->on_command(*button, BN_CLICKED, [] { throw std::runtime_error("handler fault"); });
    window->on_message(WM_DESTROY, [&] { destroyed = true; });

    // Written by the runner and read only after the join, so it needs no lock. Its text tells the
    // three ways out apart: a normal return, an error status or the exception.
    std::string caught;
    // run() keeps its thread busy until the window is gone, so it gets its own thread and the test
    // can click from outside.
    std::thread runner([&] {
        try {
            Status ran = window->run(ui::ShowCommand::Hide);
            caught = ran ? "returned" : "error: " + ran.error().message;
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    ASSERT_TRUE(eventually([&] { return button->handle() != nullptr; }));
    // Posted, not sent, so the test does not wait inside a message whose handler throws.
    PostMessageW(static_cast<HWND>(button->handle()), BM_CLICK, 0, 0);
    {
        Watchdog watchdog(10s, "the faulting window's thread");
        runner.join();
    }
    EXPECT_EQ(caught, "handler fault");
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(window->handle(), nullptr);
    EXPECT_EQ(button->handle(), nullptr);
    // The handle was cleared with the window, so setting a text reports failure and does not touch
    // a stale handle.
    EXPECT_FALSE(button->set_text(L"x"));
}

}  // namespace
}  // namespace lumenfeed
