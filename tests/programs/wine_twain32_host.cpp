// An ordinary TWAIN host application with a top-level window and a message
// loop, acquiring through Wine's own TWAIN_32.dll: a manager that we did not
// write. It links nothing of lumenfeed; it only installs a copy of the shipped
// lumenfeed.dll as C:\windows\twain_32\sane.ds in the (throw-away) Wine prefix,
// the one place from which Wine's manager loads 32-bit sources, with a
// config.toml beside it, runs the application in a child process of itself,
// and puts Wine's own sane.ds back once that process has ended.
//
// Wine's manager has no callback registration: a source's DAT_NULL
// notification is queued and a window message is posted to the application,
// which hands every message to MSG_PROCESSEVENT; the manager answers
// TWRC_DSEVENT with the queued TWAIN message. So every notification here is
// collected through the message loop.
//
// Every step runs under a watchdog: a step that does not end in time ends the
// process with a failure instead of stalling the run; the installing process
// bounds the whole session as well. Lines starting with
// "manager:" record what Wine's manager did where a manager has a choice.
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transfer_image_fixtures.h"
#include "twain.h"

namespace {

constexpr TW_UINT16 kEndOfList = 7;  // TWRC_ENDOFLIST
constexpr int kTransferWidth = 37;   // 111 bytes of pixels: every row has a fill byte
constexpr int kTransferHeight = 23;
constexpr int kSecondWidth = 29;  // another size, so a stale image would show
constexpr int kSecondHeight = 31;

int g_failures = 0;
const auto g_start = std::chrono::steady_clock::now();

// Every line carries the seconds since the start, so a slow step shows.
void say(const char* prefix, const char* fmt, va_list args) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::printf("%7.3f %s", seconds, prefix);
    std::vprintf(fmt, args);
    std::printf("\n");
    std::fflush(stdout);
}

void step(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    say("[host] ", fmt, args);
    va_end(args);
}

void managerNote(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    say("manager: ", fmt, args);
    va_end(args);
}

bool check(bool ok, const char* fmt, ...) {
    if (ok) return true;
    ++g_failures;
    va_list args;
    va_start(args, fmt);
    say("FAILED: ", fmt, args);
    va_end(args);
    return false;
}

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool writeBytes(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string readText(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The source's log files mention the path of the installed copy; their tail
// helps to read a failure.
void printSourceLog() {
    PWSTR local = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) return;
    std::wstring folder = std::wstring(local) + L"\\Quorlane\\LUMENFEED";
    CoTaskMemFree(local);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*_rCURRENT.log").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::string text = readText(folder + L"\\" + data.cFileName);
        if (text.find("twain_32\\\\sane.ds") == std::string::npos) continue;
        std::size_t from = text.size();
        for (int lines = 0; lines < 40 && from > 0; ++lines) from = text.rfind('\n', from - 1);
        std::printf("---- tail of the source's log %s\n%s----\n", utf8(data.cFileName).c_str(),
                    text.substr(from == std::string::npos ? 0 : from).c_str());
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::fflush(stdout);
}

// Bounds each step in time. A step that overruns ends the process: the
// thread that hangs may hold the source's locks, so nothing after it could be
// trusted anyway.
class Watchdog {
public:
    Watchdog() {
        thread_ = std::thread([this] {
            while (!quit_) {
                Sleep(50);
                long long deadline = deadline_.load();
                if (deadline != 0 && now() > deadline) {
                    std::printf("FAILED: step \"%s\" did not finish within its time\n", name_.load());
                    std::fflush(stdout);
                    printSourceLog();
                    TerminateProcess(GetCurrentProcess(), 3);
                }
            }
        });
    }
    ~Watchdog() {
        quit_ = true;
        thread_.join();
    }
    void arm(const char* name, int ms) {
        name_ = name;
        deadline_ = now() + ms;
    }
    void disarm() { deadline_ = 0; }

private:
    static long long now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<const char*> name_{""};
    std::atomic<long long> deadline_{0};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

Watchdog* g_watchdog = nullptr;

struct Bounded {
    Bounded(const char* name, int ms) { g_watchdog->arm(name, ms); }
    ~Bounded() { g_watchdog->disarm(); }
};

// The copy of the source in the prefix's twain_32 folder, with its config.
class InstalledSource {
public:
    InstalledSource(const std::wstring& dll, const std::string& config) {
        wchar_t windows[MAX_PATH] = {};
        GetWindowsDirectoryW(windows, MAX_PATH);
        folder_ = std::wstring(windows) + L"\\twain_32";
        path_ = folder_ + L"\\sane.ds";
        aside_ = folder_ + L"\\sane.ds.wine";
        CreateDirectoryW(folder_.c_str(), nullptr);
        // A run that died earlier may have left its copy in place and Wine's
        // file aside; that file is Wine's and stays the one put back.
        if (exists(path_) && !exists(aside_)) movedAside_ = MoveFileW(path_.c_str(), aside_.c_str()) != FALSE;
        else movedAside_ = exists(aside_);
        installed_ = CopyFileW(dll.c_str(), path_.c_str(), FALSE) != FALSE;
        configWritten_ = writeBytes(folder_ + L"\\config.toml", config);
    }
    ~InstalledSource() { restore(); }
    // Removes the copy and its config and puts Wine's file back; true when
    // the folder is as it was.
    bool restore() {
        if (restored_) return true;
        DeleteFileW((folder_ + L"\\config.toml").c_str());
        bool ok = DeleteFileW(path_.c_str()) != FALSE || !exists(path_);
        if (ok && movedAside_) ok = MoveFileW(aside_.c_str(), path_.c_str()) != FALSE;
        restored_ = ok;
        return ok;
    }
    bool ok() const { return installed_ && configWritten_; }
    const std::wstring& path() const { return path_; }
    bool movedAside() const { return movedAside_; }

private:
    std::wstring folder_, path_, aside_;
    bool movedAside_ = false, installed_ = false, configWritten_ = false, restored_ = false;
};

// One message the loop handed to MSG_PROCESSEVENT that the manager claimed.
struct ClaimedEvent {
    UINT windowMessage;
    HWND window;
    TW_UINT16 twainMessage;
};

class Host {
public:
    explicit Host(HWND window) : window_(window), parent_(window) {
        app_.Version.MajorNum = 1;
        app_.Version.Language = TWLG_ENGLISH;
        app_.Version.Country = TWCY_USA;
        std::strcpy(app_.Version.Info, "1.0");
        app_.ProtocolMajor = 2;
        app_.ProtocolMinor = 3;
        app_.SupportedGroups = DF_APP2 | DG_CONTROL | DG_IMAGE;
        std::strcpy(app_.Manufacturer, "Lumenfeed tests");
        std::strcpy(app_.ProductFamily, "Interop");
        std::strcpy(app_.ProductName, "Wine manager host");
    }

    bool load() {
        module_ = LoadLibraryW(L"TWAIN_32.dll");
        if (!check(module_ != nullptr, "LoadLibrary(\"TWAIN_32.dll\") failed, error %lu", GetLastError())) return false;
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(module_, path, MAX_PATH);
        step("loaded the manager %s", utf8(path).c_str());
        dsm_ = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module_, "DSM_Entry")));
        return check(dsm_ != nullptr, "TWAIN_32.dll has no DSM_Entry");
    }
    void unload() {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
        dsm_ = nullptr;
    }
    ~Host() { unload(); }

    // DAT_PARENT takes a pointer to the window handle; it stays valid for the
    // whole session, as in an application that keeps it in a member.
    TW_UINT16 parent(TW_UINT16 msg) { return toManager(DAT_PARENT, msg, &parent_); }
    const void* parentAddress() const { return &parent_; }

    TW_IDENTITY& app() { return app_; }
    TW_IDENTITY& source() { return source_; }
    HWND window() const { return window_; }

    // A triplet for the manager itself.
    TW_UINT16 toManager(TW_UINT16 dat, TW_UINT16 msg, void* data) {
        return dsm_(&app_, nullptr, DG_CONTROL, dat, msg, data);
    }
    // A triplet for the open source.
    TW_UINT16 toSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
        return dsm_(&app_, &source_, dg, dat, msg, data);
    }
    TW_UINT16 managerStatus() {
        TW_STATUS st{0xFFFF, 0};
        dsm_(&app_, nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &st);
        return st.ConditionCode;
    }
    TW_UINT16 sourceStatus() {
        TW_STATUS st{0xFFFF, 0};
        dsm_(&app_, &source_, DG_CONTROL, DAT_STATUS, MSG_GET, &st);
        return st.ConditionCode;
    }

    // Expects rc from a triplet for the source; reports the condition code
    // when it differs.
    bool expectSource(TW_UINT16 rc, TW_UINT16 wanted, const char* what) {
        if (rc == wanted) {
            step("%s: rc %u", what, rc);
            return true;
        }
        return check(false, "%s: rc %u (wanted %u), condition code %u", what, rc, wanted, sourceStatus());
    }
    bool expectManager(TW_UINT16 rc, TW_UINT16 wanted, const char* what) {
        if (rc == wanted) {
            step("%s: rc %u", what, rc);
            return true;
        }
        return check(false, "%s: rc %u (wanted %u), condition code %u", what, rc, wanted, managerStatus());
    }

    // One pass of the message loop of an application with an enabled source:
    // every queued message goes to MSG_PROCESSEVENT first, and the ones the
    // manager does not claim are dispatched as usual.
    void pumpOnce() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TW_EVENT event{&msg, MSG_NULL};
            TW_UINT16 rc = toSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
            if (rc == TWRC_DSEVENT) {
                claimed_.push_back({msg.message, msg.hwnd, event.TWMessage});
                continue;
            }
            check(rc == TWRC_NOTDSEVENT, "MSG_PROCESSEVENT for window message 0x%04X: rc %u", msg.message, rc);
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // Runs the message loop until done() or until timeoutMs passed.
    bool pumpUntil(int timeoutMs, const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pumpOnce();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
    }

    const std::vector<ClaimedEvent>& claimed() const { return claimed_; }
    void clearClaimed() { claimed_.clear(); }
    bool claimedMessage(TW_UINT16 msg) const {
        for (const auto& e : claimed_)
            if (e.twainMessage == msg) return true;
        return false;
    }

private:
    HWND window_;
    HWND parent_;
    HMODULE module_ = nullptr;
    DSMENTRYPROC dsm_ = nullptr;
    TW_IDENTITY app_{};
    TW_IDENTITY source_{};
    std::vector<ClaimedEvent> claimed_;
};

std::string windowMessageName(UINT message) {
    wchar_t name[256] = {};
    // Registered window messages share their atoms with clipboard formats.
    int n = message >= 0xC000 ? GetClipboardFormatNameW(message, name, 256) : 0;
    if (n <= 0) return "an unregistered message";
    std::string quoted = utf8(std::wstring(name, static_cast<std::size_t>(n)));
    quoted.insert(quoted.begin(), '"');
    quoted.push_back('"');
    return quoted;
}

void describeClaimed(const Host& host, const char* when) {
    for (const auto& e : host.claimed()) {
        managerNote("%s: window message %s (0x%04X) to %s answered TWRC_DSEVENT with TWAIN message 0x%04X", when,
                    windowMessageName(e.windowMessage).c_str(), e.windowMessage,
                    e.window == host.window()  ? "the application's window"
                    : e.window == nullptr     ? "the thread (no window)"
                                              : "another window",
                    e.twainMessage);
    }
}

// Capability helpers: the source allocates the answer's container with
// GlobalAlloc (Wine supplies no memory functions), and it becomes ours.
struct CapAnswer {
    TW_UINT16 rc = TWRC_FAILURE;
    TW_UINT16 conType = 0;
    std::vector<unsigned char> bytes;
};

CapAnswer getCap(Host& host, TW_UINT16 cap, TW_UINT16 msg) {
    TW_CAPABILITY c{cap, TWON_DONTCARE16, nullptr};
    CapAnswer answer;
    answer.rc = host.toSource(DG_CONTROL, DAT_CAPABILITY, msg, &c);
    answer.conType = c.ConType;
    if (c.hContainer) {
        auto* p = static_cast<unsigned char*>(GlobalLock(c.hContainer));
        if (p) answer.bytes.assign(p, p + GlobalSize(c.hContainer));
        GlobalUnlock(c.hContainer);
        GlobalFree(c.hContainer);
    }
    return answer;
}

template <typename T>
T at(const std::vector<unsigned char>& bytes, std::size_t offset) {
    T v{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

// One value of TWTY_UINT16 or TWTY_INT16: item type and Item.
bool oneValue(const CapAnswer& a, TW_UINT16 itemType, TW_UINT32 item) {
    return a.rc == TWRC_SUCCESS && a.conType == TWON_ONEVALUE && at<TW_UINT16>(a.bytes, 0) == itemType &&
           at<TW_UINT32>(a.bytes, 2) == item;
}

TW_UINT16 setXferMech(Host& host, TW_UINT16 mech) {
    TW_CAPABILITY c{ICAP_XFERMECH, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(c.hContainer));
    one->ItemType = TWTY_UINT16;
    one->Item = mech;
    GlobalUnlock(c.hContainer);
    TW_UINT16 rc = host.toSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
    GlobalFree(c.hContainer);
    return rc;
}

bool negotiate(Host& host) {
    Bounded bound("capabilities", 10000);
    bool ok = true;
    CapAnswer supported = getCap(host, CAP_SUPPORTEDCAPS, MSG_GET);
    std::uint32_t count = at<TW_UINT32>(supported.bytes, 2);
    bool listsXferMech = false;
    for (std::uint32_t i = 0; i < count; ++i) listsXferMech |= at<TW_UINT16>(supported.bytes, 6 + 2 * i) == ICAP_XFERMECH;
    ok &= check(supported.rc == TWRC_SUCCESS && supported.conType == TWON_ARRAY && count == 18 && listsXferMech,
                "CAP_SUPPORTEDCAPS: rc %u, container %u, %u items, ICAP_XFERMECH %s", supported.rc, supported.conType,
                count, listsXferMech ? "listed" : "missing");
    step("CAP_SUPPORTEDCAPS / MSG_GET: %u capabilities", count);

    CapAnswer support = getCap(host, ICAP_XFERMECH, MSG_QUERYSUPPORT);
    ok &= check(oneValue(support, TWTY_INT32, 31), "ICAP_XFERMECH / MSG_QUERYSUPPORT: rc %u, flags %u", support.rc,
                at<TW_UINT32>(support.bytes, 2));

    ok &= check(oneValue(getCap(host, ICAP_PIXELTYPE, MSG_GETCURRENT), TWTY_UINT16, TWPT_RGB),
                "ICAP_PIXELTYPE / MSG_GETCURRENT is not TWPT_RGB");
    ok &= check(oneValue(getCap(host, CAP_XFERCOUNT, MSG_GETCURRENT), TWTY_INT16, 0xFFFFFFFFu),
                "CAP_XFERCOUNT / MSG_GETCURRENT is not -1");

    // ICAP_XFERMECH: the enumeration {native, memory}, then memory and back.
    auto mechEnumeration = [&](TW_UINT32 currentIndex) {
        CapAnswer a = getCap(host, ICAP_XFERMECH, MSG_GET);
        return a.rc == TWRC_SUCCESS && a.conType == TWON_ENUMERATION && at<TW_UINT16>(a.bytes, 0) == TWTY_UINT16 &&
               at<TW_UINT32>(a.bytes, 2) == 2 && at<TW_UINT32>(a.bytes, 6) == currentIndex &&
               at<TW_UINT32>(a.bytes, 10) == 0 && at<TW_UINT16>(a.bytes, 14) == TWSX_NATIVE &&
               at<TW_UINT16>(a.bytes, 16) == TWSX_MEMORY;
    };
    ok &= check(mechEnumeration(0), "ICAP_XFERMECH / MSG_GET is not {native, memory} with native current");
    ok &= host.expectSource(setXferMech(host, TWSX_MEMORY), TWRC_SUCCESS, "ICAP_XFERMECH / MSG_SET TWSX_MEMORY");
    ok &= check(oneValue(getCap(host, ICAP_XFERMECH, MSG_GETCURRENT), TWTY_UINT16, TWSX_MEMORY),
                "ICAP_XFERMECH / MSG_GETCURRENT after the SET is not TWSX_MEMORY");
    ok &= check(mechEnumeration(1), "ICAP_XFERMECH / MSG_GET after the SET does not have memory current");
    ok &= host.expectSource(setXferMech(host, TWSX_NATIVE), TWRC_SUCCESS, "ICAP_XFERMECH / MSG_SET TWSX_NATIVE");
    ok &= check(oneValue(getCap(host, ICAP_XFERMECH, MSG_GETCURRENT), TWTY_UINT16, TWSX_NATIVE),
                "ICAP_XFERMECH / MSG_GETCURRENT after setting it back is not TWSX_NATIVE");
    if (ok) step("capabilities negotiated: ICAP_XFERMECH memory and back to native");
    return ok;
}

// MSG_ENABLEDS with the application's window as hParent: that is the window
// Wine's manager posts its window message to. It also posts one as a thread
// message on the notifying thread, and one to the MSG_OPENDSM data pointer
// taken as a window handle, which is no window.
bool enable(Host& host, bool showUI, const char* what) {
    host.clearClaimed();
    TW_USERINTERFACE ui{static_cast<TW_BOOL>(showUI ? 1 : 0), 0, host.window()};
    Bounded bound(what, 10000);
    return host.expectSource(host.toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS, what);
}

// The loop runs on for a while after MSG_XFERREADY, so that a second
// notification for the same image, or any other, would be seen too.
bool waitForXferReady(Host& host, int timeoutMs, const char* when) {
    Bounded bound("waiting for MSG_XFERREADY", timeoutMs + 5000);
    bool got = host.pumpUntil(timeoutMs, [&] { return host.claimedMessage(MSG_XFERREADY); });
    if (got) host.pumpUntil(300, [] { return false; });
    describeClaimed(host, when);
    if (!check(got, "no MSG_XFERREADY through MSG_PROCESSEVENT within %d ms (%s)", timeoutMs, when)) return false;
    int ready = 0, other = 0;
    for (const auto& e : host.claimed()) {
        if (e.twainMessage == MSG_XFERREADY) ++ready;
        else if (e.twainMessage != MSG_NULL) ++other;
    }
    if (!check(ready == 1 && other == 0, "%s: %d MSG_XFERREADY and %d other TWAIN messages, wanted one MSG_XFERREADY",
               when, ready, other))
        return false;
    step("MSG_XFERREADY received once through the message loop (%s)", when);
    return true;
}

bool imageInfo(Host& host, TW_IMAGEINFO& info, int width, int height) {
    Bounded bound("DAT_IMAGEINFO", 10000);
    std::memset(&info, 0, sizeof info);
    if (!host.expectSource(host.toSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS,
                           "DAT_IMAGEINFO / MSG_GET"))
        return false;
    step("image %ld x %ld, %d bits per pixel, %d dpi", static_cast<long>(info.ImageWidth),
         static_cast<long>(info.ImageLength), info.BitsPerPixel, info.XResolution.Whole);
    return check(info.ImageWidth == width && info.ImageLength == height && info.BitsPerPixel == 24 &&
                     info.SamplesPerPixel == 3 && info.PixelType == TWPT_RGB && info.XResolution.Whole == 85 &&
                     info.YResolution.Whole == 85,
                 "DAT_IMAGEINFO does not describe a %d x %d RGB picture at 85 dpi", width, height);
}

// An image as rows of R, G, B, top row first, without fill bytes.
struct Rgb {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Native transfer: the packed DIB read back through the fixtures' BMP view.
bool nativeTransfer(Host& host, Rgb& out) {
    Bounded bound("DAT_IMAGENATIVEXFER", 10000);
    TW_HANDLE dib = nullptr;
    if (!host.expectSource(host.toSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE,
                           "DAT_IMAGENATIVEXFER / MSG_GET"))
        return false;
    if (!check(dib != nullptr, "the native transfer returned no handle")) return false;
    SIZE_T size = GlobalSize(dib);
    auto* p = static_cast<unsigned char*>(GlobalLock(dib));
    if (!check(p != nullptr, "the DIB handle cannot be locked")) return false;
    std::vector<std::uint8_t> file(14 + size, 0);
    file[0] = 'B';
    file[1] = 'M';
    file[10] = 54;
    std::memcpy(file.data() + 14, p, size);
    GlobalUnlock(dib);
    GlobalFree(dib);
    fixtures::BmpView view = fixtures::view_bmp(file);
    bool ok = check(view.ok && view.header_size == 40 && view.bits == 24 && view.compression == 0 && view.width > 0 &&
                        view.height > 0 && 54 + view.stride * std::size_t(view.height) <= file.size(),
                    "the native transfer is no 24-bit packed DIB (%lu bytes)", static_cast<unsigned long>(size));
    if (!ok) return false;
    out.width = view.width;
    out.height = view.height;
    out.pixels.clear();
    for (int y = 0; y < view.height; ++y)
        for (int x = 0; x < view.width; ++x)
            for (std::uint8_t c : view.rgb(x, y)) out.pixels.push_back(c);
    step("native DIB of %lu bytes: %d x %d", static_cast<unsigned long>(size), view.width, view.height);
    return true;
}

// Memory transfer in strips of up to 16 rows into a buffer of our own.
bool memoryTransfer(Host& host, const TW_IMAGEINFO& info, Rgb& out) {
    Bounded bound("DAT_SETUPMEMXFER and DAT_IMAGEMEMXFER", 20000);
    TW_SETUPMEMXFER setup{};
    if (!host.expectSource(host.toSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS,
                           "DAT_SETUPMEMXFER / MSG_GET"))
        return false;
    const std::uint32_t width = static_cast<std::uint32_t>(info.ImageWidth);
    const std::uint32_t height = static_cast<std::uint32_t>(info.ImageLength);
    const std::uint32_t stride = (3 * width + 3) / 4 * 4;
    if (!check(setup.MinBufSize == stride && setup.MaxBufSize >= stride * height,
               "DAT_SETUPMEMXFER: min %lu, max %lu for a row of %lu bytes",
               static_cast<unsigned long>(setup.MinBufSize), static_cast<unsigned long>(setup.MaxBufSize),
               static_cast<unsigned long>(stride)))
        return false;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.pixels.assign(std::size_t(width) * height * 3, 0);
    std::vector<std::uint8_t> buffer(std::size_t(stride) * 16);
    std::uint32_t next = 0;
    int strips = 0;
    for (;;) {
        TW_IMAGEMEMXFER strip{};
        strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        strip.Memory.Length = static_cast<TW_UINT32>(buffer.size());
        strip.Memory.TheMem = buffer.data();
        TW_UINT16 rc = host.toSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
        if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE)
            return host.expectSource(rc, TWRC_SUCCESS, "DAT_IMAGEMEMXFER / MSG_GET");
        ++strips;
        if (!check(strip.YOffset == next && strip.Rows >= 1 && next + strip.Rows <= height &&
                       strip.BytesPerRow == stride && strip.Columns == width,
                   "strip %d: rows %lu at %lu, %lu bytes per row", strips, static_cast<unsigned long>(strip.Rows),
                   static_cast<unsigned long>(strip.YOffset), static_cast<unsigned long>(strip.BytesPerRow)))
            return false;
        for (std::uint32_t r = 0; r < strip.Rows; ++r)
            std::memcpy(out.pixels.data() + std::size_t(next + r) * width * 3, buffer.data() + std::size_t(r) * stride,
                        std::size_t(width) * 3);
        next += strip.Rows;
        if (rc == TWRC_XFERDONE) break;
        if (!check(strips <= static_cast<int>(height), "more strips than rows")) return false;
    }
    step("DAT_IMAGEMEMXFER: %d strips, the last one TWRC_XFERDONE", strips);
    return check(next == height, "the memory transfer ended after %lu of %lu rows", static_cast<unsigned long>(next),
                 static_cast<unsigned long>(height));
}

bool endTransfer(Host& host) {
    Bounded bound("MSG_ENDXFER", 10000);
    TW_PENDINGXFERS pending{0xFFFF, {0}};
    if (!host.expectSource(host.toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS,
                           "DAT_PENDINGXFERS / MSG_ENDXFER"))
        return false;
    return check(pending.Count == 0, "MSG_ENDXFER left %u transfers pending", pending.Count);
}

bool disable(Host& host) {
    Bounded bound("MSG_DISABLEDS", 10000);
    TW_USERINTERFACE ui{0, 0, host.window()};
    return host.expectSource(host.toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS,
                             "MSG_DISABLEDS");
}

bool samePixels(const Rgb& got, const Rgb& wanted, const char* what) {
    if (!check(got.width == wanted.width && got.height == wanted.height, "%s: %d x %d, wanted %d x %d", what,
               got.width, got.height, wanted.width, wanted.height))
        return false;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            std::size_t i = (std::size_t(y) * got.width + x) * 3;
            if (std::memcmp(&got.pixels[i], &wanted.pixels[i], 3) != 0)
                return check(false, "%s: pixel (%d, %d) is %u,%u,%u, wanted %u,%u,%u", what, x, y, got.pixels[i],
                             got.pixels[i + 1], got.pixels[i + 2], wanted.pixels[i], wanted.pixels[i + 1],
                             wanted.pixels[i + 2]);
        }
    step("%s: all %d x %d pixels match", what, got.width, got.height);
    return true;
}

bool semaphoreExists(const std::string& name) {
    HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}

std::wstring outDirFromEnvironment() {
    wchar_t buffer[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableW(L"LUMENFEED_OUT_DIR", buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring dir(buffer, n);
    // ctest passes a Unix path; Wine shows / as the Z: drive.
    if (dir[0] == L'/') {
        for (wchar_t& c : dir)
            if (c == L'/') c = L'\\';
        dir = L"Z:" + dir;
    }
    return dir;
}

// An application message posted while the source is enabled: the manager
// must leave it to the application.
constexpr UINT kAppProbe = WM_APP + 7;
int g_probesDispatched = 0;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kAppProbe) {
        ++g_probesDispatched;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND createWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"LumenfeedInteropHost";
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Wine manager host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 480, 320, nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd) {
        ShowWindow(hwnd, SW_SHOW);
        UpdateWindow(hwnd);
    }
    return hwnd;
}

// Where this run's source, transfer folder and semaphores are.
struct Session {
    std::wstring installedPath;
    std::wstring transferFolder;
    std::string readyName;
    std::string fileReadyName;
    std::string stopName;
};

bool openSource(Host& host) {
    Bounded bound("MSG_OPENDS", 15000);
    if (!host.expectManager(host.toManager(DAT_IDENTITY, MSG_OPENDS, &host.source()), TWRC_SUCCESS,
                            "DAT_IDENTITY / MSG_OPENDS"))
        return false;
    managerNote("opened the source as Id %lu; the application is Id %lu", static_cast<unsigned long>(host.source().Id),
                static_cast<unsigned long>(host.app().Id));
    return true;
}

bool closeSource(Host& host, const Session& session) {
    {
        Bounded bound("MSG_CLOSEDS", 15000);
        if (!host.expectManager(host.toManager(DAT_IDENTITY, MSG_CLOSEDS, &host.source()), TWRC_SUCCESS,
                                "DAT_IDENTITY / MSG_CLOSEDS"))
            return false;
    }
    if (!check(!semaphoreExists(session.readyName), "the ready semaphore outlived MSG_CLOSEDS")) return false;
    step("MSG_CLOSEDS stopped the DS main thread (ready semaphore gone)");
    return true;
}

bool releaseSemaphore(const std::string& name) {
    HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
    if (!check(h != nullptr, "the semaphore %s does not exist", name.c_str())) return false;
    BOOL released = ReleaseSemaphore(h, 1, nullptr);
    CloseHandle(h);
    return check(released != FALSE, "cannot release the semaphore %s", name.c_str());
}

bool waitForDsMainThread(Host& host, const Session& session) {
    Bounded bound("the DS main thread's ready semaphore", 15000);
    // The thread creates ready first, then file-ready and stop: wait for all
    // three before releasing one of them.
    bool up = host.pumpUntil(10000, [&] {
        return semaphoreExists(session.readyName) && semaphoreExists(session.fileReadyName) &&
               semaphoreExists(session.stopName);
    });
    if (!check(up, "the semaphores of %s did not appear", session.readyName.c_str())) return false;
    step("the DS main thread runs (its three semaphores present)");
    return true;
}

// With user interface, the provider signals stop (its Cancel): the source
// asks to be closed, and the application disables and closes it.
bool cancelledAcquisition(Host& host, const Session& session) {
    if (!enable(host, true, "MSG_ENABLEDS (ShowUI TRUE)") || !waitForDsMainThread(host, session)) return false;
    if (!releaseSemaphore(session.stopName)) return false;
    step("released stop");
    {
        Bounded bound("waiting for MSG_CLOSEDSREQ", 15000);
        bool got = host.pumpUntil(10000, [&] { return host.claimedMessage(MSG_CLOSEDSREQ); });
        if (got) host.pumpUntil(300, [] { return false; });
        describeClaimed(host, "ShowUI TRUE, stop");
        if (!check(got && !host.claimedMessage(MSG_XFERREADY),
                   "after stop: MSG_CLOSEDSREQ %s, MSG_XFERREADY %s", got ? "received" : "missing",
                   host.claimedMessage(MSG_XFERREADY) ? "received" : "not received"))
            return false;
        step("MSG_CLOSEDSREQ received through the message loop");
    }
    return disable(host) && closeSource(host, session);
}

// With user interface: the DS main thread waits for file-ready; we play the
// provider, leave an image of the given size and release the semaphore.
// MSG_XFERREADY comes from that thread, through the manager's window message.
bool uiAcquisition(Host& host, const Session& session, int width, int height, TW_UINT16 mech, bool probe) {
    if (!enable(host, true, "MSG_ENABLEDS (ShowUI TRUE)") || !waitForDsMainThread(host, session)) return false;
    if (probe) {
        Bounded bound("an application message while enabled", 10000);
        PostMessageW(host.window(), kAppProbe, 0, 0);
        bool dispatched = host.pumpUntil(5000, [] { return g_probesDispatched > 0; });
        if (!check(dispatched && host.claimed().empty(),
                   "an application message while enabled was %s by MSG_PROCESSEVENT",
                   dispatched ? "claimed" : "not passed on"))
            return false;
        step("an application message passed MSG_PROCESSEVENT as TWRC_NOTDSEVENT and reached the window");
    }
    fixtures::Bytes png = fixtures::png_rgb(width, height);
    if (!check(writeBytes(session.transferFolder + L"\\image.png", std::string(png.begin(), png.end())),
               "cannot write the transfer image"))
        return false;
    if (!releaseSemaphore(session.fileReadyName)) return false;
    step("left image.png (%d x %d) in the transfer folder and released file-ready", width, height);
    if (!waitForXferReady(host, 10000, "ShowUI TRUE, file-ready")) return false;
    TW_IMAGEINFO info;
    Rgb delivered;
    if (!imageInfo(host, info, width, height)) return false;
    bool transferred = mech == TWSX_MEMORY ? memoryTransfer(host, info, delivered) : nativeTransfer(host, delivered);
    if (!transferred || !endTransfer(host)) return false;
    Rgb wanted{width, height, fixtures::pattern_rgb(width, height)};
    return samePixels(delivered, wanted,
                      mech == TWSX_MEMORY ? "the transfer-folder image, memory transfer"
                                          : "the transfer-folder image, native transfer") &&
           disable(host);
}

// The whole session; false at the first step that fails.
bool acquire(Host& host, const Session& session) {
    {
        Bounded bound("MSG_OPENDSM", 10000);
        if (!host.expectManager(host.parent(MSG_OPENDSM), TWRC_SUCCESS, "DAT_PARENT / MSG_OPENDSM")) return false;
        step("MSG_OPENDSM got window %p through a pointer at %p", static_cast<void*>(host.window()),
             host.parentAddress());
    }

    // The list of sources: ours among them, with its identity.
    bool found = false;
    {
        Bounded bound("MSG_GETFIRST / MSG_GETNEXT", 20000);
        TW_IDENTITY id{};
        TW_UINT16 rc = host.toManager(DAT_IDENTITY, MSG_GETFIRST, &id);
        for (int listed = 0; rc == TWRC_SUCCESS && listed < 16; ++listed) {
            step("listed source %lu: \"%s\" / \"%s\" / \"%s\", version %u.%u, protocol %u.%u, groups 0x%08lX",
                 static_cast<unsigned long>(id.Id), id.Manufacturer, id.ProductFamily, id.ProductName,
                 id.Version.MajorNum, id.Version.MinorNum, id.ProtocolMajor, id.ProtocolMinor,
                 static_cast<unsigned long>(id.SupportedGroups));
            if (!found && std::strcmp(id.ProductName, "QRLN Orvik TWAIN") == 0) {
                found = true;
                host.source() = id;
            }
            id = TW_IDENTITY{};
            rc = host.toManager(DAT_IDENTITY, MSG_GETNEXT, &id);
        }
        if (!check(rc == kEndOfList, "the source list did not end with TWRC_ENDOFLIST (rc %u)", rc)) return false;
    }
    if (!check(found, "the installed source is not listed")) return false;
    const TW_IDENTITY& src = host.source();
    bool identityOk =
        check(std::strcmp(src.Manufacturer, "Quorlane") == 0 &&
                  std::strcmp(src.ProductFamily, "QRLN TWAIN Data Source") == 0 && src.Version.MajorNum == 1 &&
                  src.Version.MinorNum == 0 && src.ProtocolMajor == 2 && src.ProtocolMinor == 3 &&
                  src.SupportedGroups == (DF_DS2 | DG_CONTROL | DG_IMAGE),
              "the listed identity is not the source's built-in one");
    if (!identityOk) return false;
    managerNote("lists the source with Id %lu", static_cast<unsigned long>(src.Id));

    if (!openSource(host) || !negotiate(host)) return false;

    // Without user interface: native, then memory. The source notifies from
    // inside MSG_ENABLEDS; the manager's window message is waiting when the
    // call returns.
    Rgb native, memory;
    TW_IMAGEINFO info;
    if (!enable(host, false, "MSG_ENABLEDS (ShowUI FALSE, native)")) return false;
    if (!waitForXferReady(host, 5000, "ShowUI FALSE, native")) return false;
    if (!imageInfo(host, info, 640, 480) || !nativeTransfer(host, native) || !endTransfer(host) || !disable(host))
        return false;
    {
        Bounded bound("ICAP_XFERMECH / MSG_SET TWSX_MEMORY", 10000);
        if (!host.expectSource(setXferMech(host, TWSX_MEMORY), TWRC_SUCCESS, "ICAP_XFERMECH / MSG_SET TWSX_MEMORY"))
            return false;
    }
    if (!enable(host, false, "MSG_ENABLEDS (ShowUI FALSE, memory)")) return false;
    if (!waitForXferReady(host, 5000, "ShowUI FALSE, memory")) return false;
    if (!imageInfo(host, info, 640, 480) || !memoryTransfer(host, info, memory) || !endTransfer(host) ||
        !disable(host))
        return false;
    if (!samePixels(memory, native, "the built-in picture, memory transfer against native transfer")) return false;
    {
        Bounded bound("ICAP_XFERMECH / MSG_SET TWSX_NATIVE", 10000);
        if (!host.expectSource(setXferMech(host, TWSX_NATIVE), TWRC_SUCCESS, "ICAP_XFERMECH / MSG_SET TWSX_NATIVE"))
            return false;
    }
    if (!uiAcquisition(host, session, kTransferWidth, kTransferHeight, TWSX_NATIVE, true) ||
        !closeSource(host, session))
        return false;
    managerNote("after MSG_CLOSEDS the source's library is %s",
                GetModuleHandleW(session.installedPath.c_str()) ? "still loaded" : "unloaded");

    // Wine's manager keeps the library loaded, so a second opening runs in the
    // same load: a new main loop, and a new image, delivered in memory strips
    // this time.
    if (!openSource(host)) return false;
    {
        Bounded bound("ICAP_XFERMECH / MSG_SET TWSX_MEMORY", 10000);
        if (!host.expectSource(setXferMech(host, TWSX_MEMORY), TWRC_SUCCESS, "ICAP_XFERMECH / MSG_SET TWSX_MEMORY"))
            return false;
    }
    if (!uiAcquisition(host, session, kSecondWidth, kSecondHeight, TWSX_MEMORY, false) || !closeSource(host, session))
        return false;
    // A third opening that the provider cancels.
    if (!openSource(host) || !cancelledAcquisition(host, session)) return false;
    {
        Bounded bound("MSG_CLOSEDSM", 10000);
        if (!host.expectManager(host.parent(MSG_CLOSEDSM), TWRC_SUCCESS, "DAT_PARENT / MSG_CLOSEDSM")) return false;
    }
    return true;
}

// After a failed step: back out of whatever state the session reached, so
// that no DS main thread outlives the manager's unload. Answers are ignored.
void leaveSession(Host& host) {
    Bounded bound("leaving the session after a failure", 20000);
    TW_PENDINGXFERS pending{};
    host.toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    TW_USERINTERFACE ui{0, 0, host.window()};
    host.toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    host.toManager(DAT_IDENTITY, MSG_CLOSEDS, &host.source());
    host.parent(MSG_CLOSEDSM);
}

// The names one run uses, derived from the installing process's id so that
// the session process finds the same ones.
struct RunNames {
    std::wstring transferFolder;
    std::string ready, fileReady, stop;
};

RunNames runNames(const std::string& suffix) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    return {std::wstring(temp) + L"lumenfeed-interop-" + wide(suffix), "lf_interop_ready_" + suffix,
            "lf_interop_file_ready_" + suffix, "lf_interop_stop_" + suffix};
}

// The session process: the application itself.
int runSession(const std::wstring& installedPath, const RunNames& names) {
    Watchdog watchdog;
    g_watchdog = &watchdog;
    bool ok = false;
    HWND window = createWindow();
    if (check(window != nullptr, "cannot create the application's window")) {
        Host host(window);
        if (host.load()) {
            ok = acquire(host, {installedPath, names.transferFolder, names.ready, names.fileReady, names.stop});
            if (!ok) {
                printSourceLog();
                leaveSession(host);
            }
        }
        {
            Bounded bound("unloading the manager", 15000);
            host.unload();
        }
        managerNote("after TWAIN_32.dll is unloaded the source's library is %s",
                    GetModuleHandleW(installedPath.c_str()) ? "still loaded" : "unloaded");
        DestroyWindow(window);
    }
    return ok && g_failures == 0 ? 0 : 1;
}

// Runs the session in a process of its own, so that the installed copy is no
// longer mapped once it ends (Wine's manager never unloads an opened source)
// and Wine's own file can be put back. Bounded as a whole too.
int runSessionProcess(const std::string& suffix, const std::wstring& installedPath) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine =
        L"\"" + std::wstring(self) + L"\" --session " + wide(suffix) + L" \"" + installedPath + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!check(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) !=
                   FALSE,
               "cannot start the session process, error %lu", GetLastError()))
        return 1;
    CloseHandle(pi.hThread);
    DWORD code = 1;
    if (WaitForSingleObject(pi.hProcess, 150000) != WAIT_OBJECT_0) {
        check(false, "the session process did not end within 150 s");
        TerminateProcess(pi.hProcess, 3);
        WaitForSingleObject(pi.hProcess, 10000);
    } else {
        GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wstring(argv[1]) == L"--session") return runSession(argv[3], runNames(utf8(argv[2])));

    std::wstring outDir = outDirFromEnvironment();
    if (!check(!outDir.empty(), "LUMENFEED_OUT_DIR is not set")) return 1;

    // Everything the run writes stays in the prefix: the transfer folder under
    // its temp folder, the config and the copy in its twain_32 folder.
    const std::string suffix = std::to_string(GetCurrentProcessId());
    const RunNames names = runNames(suffix);
    CreateDirectoryW(names.transferFolder.c_str(), nullptr);
    DeleteFileW((names.transferFolder + L"\\image.png").c_str());
    const std::string config = "file_transfer_path = '" + utf8(names.transferFolder) +
                               "'\nds_ready_semaphore_name = '" + names.ready + "'\nfile_ready_semaphore_name = '" +
                               names.fileReady + "'\nstop_semaphore_name = '" + names.stop + "'\n";

    int code = 1;
    bool restored = false;
    {
        InstalledSource installed(outDir + L"\\lumenfeed.dll", config);
        if (check(installed.ok(), "cannot install the source as %s", utf8(installed.path()).c_str())) {
            step("installed lumenfeed.dll as %s (Wine's own file %s)", utf8(installed.path()).c_str(),
                 installed.movedAside() ? "moved aside" : "was not there");
            code = runSessionProcess(suffix, installed.path());
        }
        restored = installed.restore();
    }
    check(restored, "Wine's own sane.ds could not be put back");
    DeleteFileW((names.transferFolder + L"\\image.png").c_str());
    RemoveDirectoryW(names.transferFolder.c_str());
    bool ok = code == 0 && restored && g_failures == 0;
    step(ok ? "acquisition through Wine's TWAIN_32.dll: all steps passed" : "acquisition FAILED");
    return ok ? 0 : 1;
}
