// Tests of triggerpad.exe: its resources as built, and the real program driven
// from outside through its window and the three named semaphores.

#include <gtest/gtest.h>

#include "probe.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks the built executable in two ways: its headers and resources are read without running it,
// and the program itself is run while the tests play the data source. A Triggerpad object starts
// the process, finds the dialog by polling and posts input to it, while TestSemaphore objects
// create the names the program looks for and count its releases. The names are visible to other
// processes, so ProgramTest first requires that none exists. main() runs the tests or, with its
// own switch, a single scripted dialog session for a screenshot.
constexpr wchar_t kReady[] = L"lumenfeed_ready_sem";
constexpr wchar_t kFileReady[] = L"twain_file_ready_sem";
constexpr wchar_t kStop[] = L"twain_stop_sem";
// Equals IDCANCEL, the command id that a dialog also gets from the Escape key.
constexpr int kIdCancel = 2;
// Has to match IDC_SCAN in resource.h, which is not included here.
constexpr int kIdScan = 3;

// Wine starts a process in well under a second; the margins are for a loaded machine.
constexpr auto kStartDeadline = 20s;
// Room for twenty of the program's 100 ms ticks.
constexpr auto kTickDeadline = 2s;
constexpr auto kExitDeadline = 10s;

// Folder of this test program, with a trailing separator.
std::wstring tests_dir()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    // Keeps the separator: C:\t\tests.exe becomes C:\t\. With no separator at all, npos + 1 wraps
    // to 0 and the result is empty, which makes later paths relative to the current folder.
    path.erase(path.find_last_of(L"\\/") + 1);
    return path;
}

std::wstring triggerpad_path()
{
    const std::wstring path = tests_dir();
    // The macro must expand to a wide string literal, relative to the folder of the tests. Its
    // forward slashes are turned round to match the rest of the path.
    std::wstring rel = TRIGGERPAD_RELATIVE_PATH;
    for (auto& c : rel)
        if (c == L'/')
            c = L'\\';
    return path + rel;
}

// For failure messages only, since characters outside ASCII are lost: each such UTF-16 unit
// becomes a question mark.
std::string narrow(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w)
        s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

// Polls every 5 ms and returns as soon as the condition holds. The condition runs at least once,
// even with a limit of 0, and once more after the deadline, so a thread that was held up past its
// limit does not report a stale failure.
bool wait_until(const std::function<bool()>& condition, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Accepts both failure values of Win32, because CreateFileW reports failure as
// INVALID_HANDLE_VALUE and most other calls as null.
struct HandleCloser {
    void operator()(HANDLE h) const
    {
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Opening a semaphore leaves its count alone, and the handle is closed on return, so the check
// does not keep the name alive. False also covers an open that failed for another reason, such as
// access rights.
bool semaphore_exists(const wchar_t* name)
{
    UniqueHandle h(OpenSemaphoreW(SYNCHRONIZE, FALSE, name));
    return h != nullptr;
}

// A semaphore standing in for the data source's; a large maximum lets a test
// count every release the program makes.
class TestSemaphore {
public:
    // The count starts at 0, so whatever is drained later was released after this point.
    TestSemaphore(const wchar_t* name, LONG maximum)
        : m_handle(CreateSemaphoreW(nullptr, 0, maximum, name))
    {
        // Read before any other call can overwrite it. CreateSemaphoreW also returns a valid
        // handle when the name exists, and this error code is the only sign that the semaphore is
        // someone else's.
        const DWORD error = GetLastError();
        EXPECT_NE(m_handle, nullptr) << "CreateSemaphoreW " << narrow(name) << ": " << error;
        EXPECT_NE(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << narrow(name) << " already existed";
    }

    HANDLE get() const { return m_handle.get(); }
    void close() { m_handle.reset(); }

    // Not a mere query: a wait that succeeds takes one from the count. With a count of 1 the first
    // call returns true and the next one false.
    bool signalled() const { return WaitForSingleObject(get(), 0) == WAIT_OBJECT_0; }

    // Consumes and counts the releases made so far.
    int drain() const
    {
        int n = 0;
        // A count of 3 gives three successful waits and then a failed one, so n is 3 and the
        // semaphore is back at 0.
        while (signalled())
            ++n;
        return n;
    }

private:
    UniqueHandle m_handle;
};

std::wstring window_text(HWND hwnd)
{
    // Zeroed first, so a failed call yields an empty string; text beyond 511 characters is cut
    // off.
    wchar_t buf[512] = {};
    GetWindowTextW(hwnd, buf, 512);
    return buf;
}

std::wstring class_name(HWND hwnd)
{
    wchar_t buf[256] = {};
    GetClassNameW(hwnd, buf, 256);
    return buf;
}

std::vector<HWND> top_level_windows_of(DWORD pid)
{
    struct Ctx {
        DWORD pid;
        std::vector<HWND> found;
    } ctx{pid, {}};
    // The callback cannot capture if it is to convert to a plain function pointer, so the context
    // travels through the LPARAM. EnumWindows returns after the last callback, which makes the
    // address of a local variable valid throughout.
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
            auto* c = reinterpret_cast<Ctx*>(lp);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            // Hidden windows are left out, so a dialog or message box counts from the moment it is
            // shown.
            if (owner == c->pid && IsWindowVisible(hwnd))
                c->found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&ctx));
    return ctx.found;
}

std::vector<HWND> children_of(HWND parent)
{
    std::vector<HWND> out;
    // Walks the direct children from the top of the Z order, which for an untouched dialog is the
    // order of the controls in its template.
    for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        out.push_back(c);
    return out;
}

// One run of the real program. Whatever a test leaves running is ended here,
// so a failed test cannot leave a dialog behind for the next one.
class Triggerpad {
public:
    Triggerpad()
    {
        const std::wstring path = triggerpad_path();
        // CreateProcessW may write to its command line, so this has to be a modifiable buffer of
        // its own. The quotes keep a path with spaces in one piece.
        std::wstring cmd = L"\"" + path + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        m_started = CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        EXPECT_TRUE(m_started) << "CreateProcessW " << narrow(path) << " failed: " << GetLastError();
        if (m_started) {
            m_process.reset(pi.hProcess);
            // Closing the handle does not stop the thread; it only gives up a reference that
            // nothing here needs.
            CloseHandle(pi.hThread);
            m_pid = pi.dwProcessId;
        }
    }

    ~Triggerpad()
    {
        if (m_started && running()) {
            TerminateProcess(m_process.get(), 99);
            // Termination is asynchronous. Waiting lets the process release its semaphore handles,
            // so the next test's SetUp() does not find the names still held.
            WaitForSingleObject(m_process.get(), 5000);
        }
    }

    Triggerpad(const Triggerpad&) = delete;
    Triggerpad& operator=(const Triggerpad&) = delete;

    // The dialog, once it is shown; nullptr when it did not appear in time.
    HWND dialog()
    {
        // The window is searched for until it is found and then cached. The cached handle outlives
        // the dialog, so use IsWindow() to learn whether it is still there.
        if (m_dialog == nullptr && m_started) {
            wait_until(
                [&] {
                    // The title alone could fit another window of the process, so the Scan button
                    // must be present as well.
                    for (HWND w : top_level_windows_of(m_pid))
                        if (window_text(w) == L"Triggerpad" && GetDlgItem(w, kIdScan) != nullptr)
                            m_dialog = w;
                    // Also stops when the process has ended, so a crash at startup is reported
                    // without waiting the full 20 seconds.
                    return m_dialog != nullptr || !running();
                },
                kStartDeadline);
        }
        return m_dialog;
    }

    // Goes through dialog(), so the first use may block until the window appears.
    HWND scan() { return GetDlgItem(dialog(), kIdScan); }
    HWND cancel() { return GetDlgItem(dialog(), kIdCancel); }

    bool scan_enabled() { return IsWindowEnabled(scan()) != FALSE; }

    // Posted, not sent: a click may open a modal box that waits for us.
    void click(HWND button) { ASSERT_TRUE(PostMessageW(button, BM_CLICK, 0, 0)); }
    // The keys go through the message queue because the dialog's message loop is what turns Escape
    // into an IDCANCEL command; a sent message would bypass it. In the second value the two top
    // bits say that the key was down and is now released.
    void press_escape()
    {
        ASSERT_TRUE(PostMessageW(dialog(), WM_KEYDOWN, VK_ESCAPE, 0x00010001));
        ASSERT_TRUE(PostMessageW(dialog(), WM_KEYUP, VK_ESCAPE, 0xC0010001));
    }

    // A process handle becomes signalled when the process ends, so a wait of 0 ms that times out
    // means it is still running.
    bool running() const { return WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT; }
    bool wait_exit(Clock::duration limit) const
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        return WaitForSingleObject(m_process.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
    }
    // Meaningful only after the process has ended; before that Windows reports STILL_ACTIVE, which
    // is 259.
    DWORD exit_code() const
    {
        DWORD code = 0;
        GetExitCodeProcess(m_process.get(), &code);
        return code;
    }

    // Top-level windows of the program other than its dialog (message boxes).
    std::vector<HWND> other_windows()
    {
        std::vector<HWND> out;
        for (HWND w : top_level_windows_of(m_pid))
            if (w != dialog())
                out.push_back(w);
        return out;
    }

    DWORD pid() const { return m_pid; }

private:
    bool m_started = false;
    UniqueHandle m_process;
    DWORD m_pid = 0;
    HWND m_dialog = nullptr;
};

// ---------------------------------------------------------------------------
// The built file and its resources

std::vector<uint8_t> read_file(const std::wstring& path)
{
    // Stays empty when the file cannot be opened, so callers have to check the size before reading
    // headers.
    std::vector<uint8_t> bytes;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size{};
    GetFileSizeEx(f, &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(f);
    // Cuts the buffer to what was really read; a failed read leaves got at 0 and gives an empty
    // result.
    bytes.resize(got);
    return bytes;
}

class ResourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Mapped as data, so none of the program's code runs and no imported DLL is loaded.
        m_module = LoadLibraryExW(triggerpad_path().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_module, nullptr) << "cannot load " << narrow(triggerpad_path());
    }
    void TearDown() override
    {
        if (m_module != nullptr)
            FreeLibrary(m_module);
    }

    std::vector<uint8_t> resource(LPCWSTR type, LPCWSTR name, WORD language = 0)
    {
        // The two functions take type and name in opposite orders. Language 0 means the caller
        // does not care which language is found.
        HRSRC r = language != 0 ? FindResourceExW(m_module, type, name, language) : FindResourceW(m_module, name, type);
        if (r == nullptr)
            return {};
        const auto* p = static_cast<const uint8_t*>(LockResource(LoadResource(m_module, r)));
        // Copied because the pointer leads into the mapped module and would dangle after
        // TearDown() frees it.
        return std::vector<uint8_t>(p, p + SizeofResource(m_module, r));
    }

    HMODULE m_module = nullptr;
};

// Reads a resource template field by field.
class Reader {
public:
    // Keeps a reference, so the vector must outlive the reader and must not be a temporary.
    explicit Reader(const std::vector<uint8_t>& data) : m_data(data) {}

    uint16_t word() { return take<uint16_t>(); }
    uint32_t dword() { return take<uint32_t>(); }
    int16_t sword() { return take<int16_t>(); }
    uint8_t byte() { return take<uint8_t>(); }
    // Rounds up to a multiple of four, counted from the start of the data: 26 becomes 28, and 28
    // stays 28.
    void align4() { m_pos = (m_pos + 3) & ~size_t{3}; }
    size_t pos() const { return m_pos; }
    void skip(size_t n) { m_pos += n; }

    std::wstring string()
    {
        std::wstring s;
        // Also ends on truncated data, because word() yields 0 past the end after recording a
        // failure.
        for (wchar_t c; (c = static_cast<wchar_t>(word())) != 0;)
            s += c;
        return s;
    }

    // A name or an ordinal ("#n"); empty when absent.
    std::wstring string_or_ordinal()
    {
        const uint16_t first = peek_word();
        // The words FFFF 0080 give "#128". An absent field is a single zero word, which string()
        // consumes and returns as empty text.
        if (first == 0xFFFF) {
            word();
            return L"#" + std::to_wstring(word());
        }
        return string();
    }

private:
    uint16_t peek_word() const
    {
        uint16_t v = 0;
        // Past the end this yields 0 without a failure; the read that follows in string() reports
        // it.
        if (m_pos + 2 <= m_data.size())
            std::memcpy(&v, &m_data[m_pos], 2);
        return v;
    }
    template <class T>
    T take()
    {
        T v{};
        // Copied with memcpy because fields need not be aligned for their type.
        if (m_pos + sizeof(T) <= m_data.size())
            std::memcpy(&v, &m_data[m_pos], sizeof(T));
        else
            ADD_FAILURE() << "template ends early at " << m_pos;
        // Moves on even after a failed read, so pos() shows how much the template would have
        // needed.
        m_pos += sizeof(T);
        return v;
    }

    const std::vector<uint8_t>& m_data;
    size_t m_pos = 0;
};

TEST(Binary, IsA64BitWindowsGuiProgramWithoutRuntimeDlls)
{
    const std::vector<uint8_t> file = read_file(triggerpad_path());
    // An unreadable file arrives as an empty vector and stops the test here, before its headers
    // are read.
    ASSERT_GT(file.size(), 0x400u);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // Names of the imported DLLs, found through the section table.
    const auto* sections = IMAGE_FIRST_SECTION(nt);
    // Turns a memory address relative to the image into a file offset. With a section at 0x3000
    // whose raw data starts at 0x1800, address 0x3040 maps to 0x1840. The larger of the two sizes
    // is used because either can exceed the other through padding or zero-filled data. An address
    // outside all sections gives 0.
    auto offset_of = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const auto& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        return 0;
    };
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    std::vector<std::string> dlls;
    // The table carries no count: a descriptor without a name ends it, and the size check stops a
    // table that runs off the file.
    for (size_t off = offset_of(dir.VirtualAddress); off + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= file.size();
         off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(file.data() + off);
        if (d->Name == 0)
            break;
        std::string name(reinterpret_cast<const char*>(file.data() + offset_of(d->Name)));
        // DLL names are case-insensitive, and the searches below are in lower case. The cast keeps
        // tolower() from receiving a negative value.
        for (auto& c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        dlls.push_back(name);
    }
    ASSERT_FALSE(dlls.empty());
    for (const std::string& dll : dlls) {
        // Matches parts of names because the full ones carry version or variant suffixes, as in
        // libstdc++-6.dll.
        EXPECT_EQ(dll.find("libstdc++"), std::string::npos) << dll;
        EXPECT_EQ(dll.find("libgcc"), std::string::npos) << dll;
        EXPECT_EQ(dll.find("winpthread"), std::string::npos) << dll;
        EXPECT_EQ(dll.find("mfc"), std::string::npos) << dll;
    }
}

// Positions and sizes are in dialog units, which scale with the dialog font, not in pixels.
struct ExpectedItem {
    uint32_t id;
    const wchar_t* text;
    uint32_t style;
    int16_t x, y, cx, cy;
};

TEST_F(ResourceTest, DialogTemplateIsTheSpecifiedOne)
{
    const std::vector<uint8_t> data = resource(RT_DIALOG, MAKEINTRESOURCEW(102), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_FALSE(data.empty()) << "no dialog 102 in language 1033";
    Reader r(data);
    EXPECT_EQ(r.word(), 1) << "dlgVer";
    // An old-style template has its style bits here and a different layout, so reading on would
    // only produce misleading failures.
    ASSERT_EQ(r.word(), 0xFFFF) << "not an extended template";
    r.dword();  // help id
    EXPECT_EQ(r.dword(), static_cast<uint32_t>(WS_EX_APPWINDOW)) << "extended style";
    // The sum of WS_POPUP, WS_VISIBLE, WS_CAPTION, DS_MODALFRAME and DS_SHELLFONT. The last
    // includes DS_SETFONT, which is why font fields follow the title.
    EXPECT_EQ(r.dword(), 0x90C000C8u) << "style";
    // Read here because it sits between style and position in the layout; it is compared once the
    // header has been consumed.
    const uint16_t count = r.word();
    EXPECT_EQ(r.sword(), 0);
    EXPECT_EQ(r.sword(), 0);
    EXPECT_EQ(r.sword(), 95);
    EXPECT_EQ(r.sword(), 62);
    EXPECT_EQ(r.string_or_ordinal(), L"") << "menu";
    EXPECT_EQ(r.string_or_ordinal(), L"") << "class";
    EXPECT_EQ(r.string(), L"Triggerpad");
    EXPECT_EQ(r.word(), 8) << "point size";
    EXPECT_EQ(r.word(), FW_NORMAL) << "weight";
    EXPECT_EQ(r.byte(), 0) << "italic";
    EXPECT_EQ(r.byte(), DEFAULT_CHARSET);
    EXPECT_EQ(r.string(), L"MS Shell Dlg");

    const ExpectedItem expected[] = {
        {2, L"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 7, 27, 50, 14},
        {3, L"Scan", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 7, 7, 50, 14},
    };
    // Must hold before the loop, which reads as many items as are expected and not as many as are
    // stored.
    ASSERT_EQ(count, std::size(expected));
    for (const ExpectedItem& e : expected) {
        SCOPED_TRACE(narrow(e.text));
        // Each item starts on a four-byte boundary, while the strings before it can end two bytes
        // short of one.
        r.align4();
        r.dword();  // help id
        EXPECT_EQ(r.dword(), 0u) << "extended style";
        EXPECT_EQ(r.dword(), e.style) << "style";
        EXPECT_EQ(r.sword(), e.x);
        EXPECT_EQ(r.sword(), e.y);
        EXPECT_EQ(r.sword(), e.cx);
        EXPECT_EQ(r.sword(), e.cy);
        EXPECT_EQ(r.dword(), e.id);
        const std::wstring cls = r.string_or_ordinal();
        // Ordinal 128 is the predefined button class; a template may hold either that or the class
        // name. It is unrelated to the icon group, which has the same number.
        EXPECT_TRUE(cls == L"#128" || _wcsicmp(cls.c_str(), L"Button") == 0) << narrow(cls);
        EXPECT_EQ(r.string_or_ordinal(), e.text);
        // The word gives the number of extra bytes that follow it, so it has to be read before
        // they are skipped.
        r.skip(r.word());  // creation data
    }
    r.align4();
    // Both sides are rounded up, so the test passes whether or not the stored size includes the
    // final padding: 190 and 192 both become 192.
    EXPECT_EQ(r.pos(), (data.size() + 3) & ~size_t{3}) << "data after the last control";
}

TEST_F(ResourceTest, DialogHasAnEmptyLayoutRecord)
{
    const std::vector<uint8_t> data = resource(L"AFX_DIALOG_LAYOUT", MAKEINTRESOURCEW(102));
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 0}));
}

TEST_F(ResourceTest, IconGroupHoldsThirteenLoadableImages)
{
    const std::vector<uint8_t> group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(128));
    // Six bytes are the three words of the group header read next.
    ASSERT_GE(group.size(), 6u);
    Reader r(group);
    EXPECT_EQ(r.word(), 0);
    EXPECT_EQ(r.word(), 1) << "not an icon group";
    const uint16_t count = r.word();

    std::multimap<int, int> found;  // bits per pixel -> size
    for (uint16_t i = 0; i < count; ++i) {
        const int w = r.byte(), h = r.byte();
        r.byte();  // colour count
        r.byte();
        r.word();  // planes
        const int bpp = r.word();
        r.dword();  // bytes
        const uint16_t id = r.word();
        // The directory keeps width and height in one byte each, so 256 is stored as 0.
        const int size = w == 0 ? 256 : w;
        SCOPED_TRACE(std::to_string(size) + " px, " + std::to_string(bpp) + " bpp");
        EXPECT_EQ(h == 0 ? 256 : h, size);
        found.emplace(bpp, size);

        std::vector<uint8_t> image = resource(RT_ICON, MAKEINTRESOURCEW(id));
        // The image is read as a bitmap header, so a PNG-compressed icon would fail the checks
        // below.
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER bih;
        std::memcpy(&bih, image.data(), sizeof(bih));
        EXPECT_EQ(bih.biWidth, size);
        // An icon bitmap stacks the colour image and its mask, so a 48 pixel icon has a height of
        // 96 here.
        EXPECT_EQ(bih.biHeight, 2 * size);
        EXPECT_EQ(bih.biBitCount, bpp);
        HICON icon = CreateIconFromResourceEx(image.data(), static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                              size, size, LR_DEFAULTCOLOR);
        EXPECT_NE(icon, nullptr);
        if (icon != nullptr)
            DestroyIcon(icon);
    }
    // Comparing multimaps also compares the order of equal keys, which is the order of insertion.
    // The group must therefore list the images of each colour depth from large to small.
    const std::multimap<int, int> expected = {
        {4, 48}, {4, 32}, {4, 24}, {4, 16},
        {8, 48}, {8, 32}, {8, 24}, {8, 16},
        {32, 256}, {32, 48}, {32, 32}, {32, 24}, {32, 16},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(ResourceTest, ManifestAsksForCommonControls6AsInvokerDpiAware)
{
    const std::vector<uint8_t> data = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(data.empty());
    const std::string xml(data.begin(), data.end());
    // A plain text search, not XML parsing: a manifest that means the same but uses other quotes
    // or spacing fails.
    for (const char* needle :
         {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"", "processorArchitecture=\"amd64\"",
          "level=\"asInvoker\"", "uiAccess=\"false\"", ">true</dpiAware>"})
        EXPECT_NE(xml.find(needle), std::string::npos) << needle;
}

TEST(VersionResource, ReadsBack)
{
    const std::wstring path = triggerpad_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The pointer returned leads into info, so the buffer has to stay alive and unchanged while
    // the fields are read.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    // Each value packs two version parts as high and low word: 0x00010000 is 1.0 and 0x00000001 is
    // 0.1, together 1.0.0.1.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"CompanyName", L"Quorlane"},
        {L"FileDescription", L"triggerpad"},
        {L"InternalName", L"triggerpad.exe"},
        {L"OriginalFilename", L"triggerpad.exe"},
        {L"FileVersion", L"1.0.0.1"},
        {L"ProductVersion", L"1.0.0.1"},
    };
    for (const auto& [key, value] : strings) {
        // The table name is the language 0409, US English, followed by the code page 04B0, which
        // is 1200 for Unicode.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        wchar_t* text = nullptr;
        UINT chars = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &chars))
            << narrow(key);
        EXPECT_EQ(std::wstring(text), value) << narrow(key);
    }
}

// ---------------------------------------------------------------------------
// The running program

class ProgramTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so no program is started against
    // foreign semaphores.
    void SetUp() override
    {
        // A data source (or an earlier run) holding the names would falsify every count.
        for (const wchar_t* name : {kReady, kFileReady, kStop})
            ASSERT_FALSE(semaphore_exists(name)) << narrow(name) << " is held by another process";
    }
};

TEST_F(ProgramTest, ShowsTheSpecifiedDialog)
{
    Triggerpad tp;
    const HWND dlg = tp.dialog();
    ASSERT_NE(dlg, nullptr);

    // The system's own window class for dialog boxes.
    EXPECT_EQ(class_name(dlg), L"#32770");
    // Made unsigned so that WS_POPUP, the topmost bit, compares correctly with the DWORD masks.
    const auto style = static_cast<DWORD>(GetWindowLongW(dlg, GWL_STYLE));
    for (DWORD bit : std::initializer_list<DWORD>{WS_POPUP, WS_VISIBLE, WS_CAPTION, DS_MODALFRAME})
        EXPECT_EQ(style & bit, bit) << std::hex << "style " << style << " lacks " << bit;
    EXPECT_EQ(style & WS_SYSMENU, 0u) << "a close box would be a way out the program does not have";
    EXPECT_EQ(style & WS_CHILD, 0u);
    EXPECT_NE(GetWindowLongW(dlg, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    EXPECT_EQ(GetWindow(dlg, GW_OWNER), nullptr);

    const std::vector<HWND> kids = children_of(dlg);
    // Stops before the loop, which uses the child's index to pick from the expected pairs.
    ASSERT_EQ(kids.size(), 2u);
    const std::pair<int, const wchar_t*> expected[] = {{kIdCancel, L"Cancel"}, {kIdScan, L"Scan"}};
    for (size_t i = 0; i < kids.size(); ++i) {
        EXPECT_EQ(GetDlgCtrlID(kids[i]), expected[i].first);
        EXPECT_EQ(window_text(kids[i]), expected[i].second);
        EXPECT_EQ(_wcsicmp(class_name(kids[i]).c_str(), L"Button"), 0) << narrow(class_name(kids[i]));
        EXPECT_NE(GetWindowLongW(kids[i], GWL_STYLE) & WS_TABSTOP, 0);
    }

    tp.click(tp.cancel());
    EXPECT_TRUE(tp.wait_exit(kExitDeadline));
}

// Runs the probe inside the program (see probe.h) and returns what it saw.
ProbeResult probe_dialog(HWND dlg)
{
    // Returned as all zeros when the setup fails, so a caller can tell from done whether the other
    // fields mean anything.
    ProbeResult result{};
    // Must exist before the message is posted, because the probe opens the mapping by name and
    // does not create it. Fresh pages are zero, so done starts at 0.
    UniqueHandle mapping(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ProbeResult), kProbeMapping));
    auto* shared = static_cast<ProbeResult*>(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ProbeResult)));
    if (shared == nullptr) {
        ADD_FAILURE() << "no shared memory for the probe";
        return result;
    }
    const std::wstring dll = tests_dir() + L"triggerpad_probe.dll";
    HMODULE probe = LoadLibraryW(dll.c_str());
    const auto hook = reinterpret_cast<HOOKPROC>(
        reinterpret_cast<void (*)()>(probe ? GetProcAddress(probe, "ProbeHook") : nullptr));
    // Hooks only the thread that owns the dialog. The DLL is loaded here to obtain the procedure's
    // address, and Windows loads it into the program for the call.
    HHOOK hhook = hook ? SetWindowsHookExW(WH_GETMESSAGE, hook, probe, GetWindowThreadProcessId(dlg, nullptr)) : nullptr;
    if (hhook == nullptr) {
        ADD_FAILURE() << "cannot hook the program with " << narrow(dll);
    } else {
        // Posted because a WH_GETMESSAGE hook sees what is taken from the queue, not what is sent.
        // Registering the same string gives the same message number in both processes.
        PostMessageW(dlg, RegisterWindowMessageW(kProbeMessage), 0, 0);
        // Exchanging 0 for 0 changes nothing and serves as an atomic read of a flag that another
        // process sets.
        if (!wait_until([&] { return InterlockedCompareExchange(&shared->done, 0, 0) != 0; }, kTickDeadline))
            ADD_FAILURE() << "the probe did not answer";
        result = *shared;
        // The hook goes before the DLL is freed below, since it refers to a procedure in that
        // module.
        UnhookWindowsHookEx(hhook);
    }
    UnmapViewOfFile(shared);
    if (probe != nullptr)
        FreeLibrary(probe);
    return result;
}

TEST_F(ProgramTest, UsesIcon128AsWindowAndDragIcon)
{
    Triggerpad tp;
    ASSERT_NE(tp.dialog(), nullptr);
    const ProbeResult seen = probe_dialog(tp.dialog());
    ASSERT_EQ(seen.done, 1);
    EXPECT_NE(seen.group128, 0u);
    // Equal handles suffice as proof because LoadIconW returns the same shared handle for repeated
    // loads of one icon within a process.
    EXPECT_EQ(seen.bigIcon, seen.group128);
    EXPECT_EQ(seen.smallIcon, seen.group128);
    EXPECT_EQ(seen.dragIcon, seen.group128);

    tp.click(tp.cancel());
    EXPECT_TRUE(tp.wait_exit(kExitDeadline));
}

TEST_F(ProgramTest, WithoutDataSourceScanIsDisabledAndCancelEndsQuietly)
{
    Triggerpad tp;
    ASSERT_NE(tp.dialog(), nullptr);
    // The template creates Scan without WS_DISABLED, so the button may be enabled at first, until
    // the program has looked for the semaphore.
    EXPECT_TRUE(wait_until([&] { return !tp.scan_enabled(); }, kTickDeadline)) << "Scan still enabled";

    // The program makes none of the semaphores itself.
    for (const wchar_t* name : {kReady, kFileReady, kStop})
        EXPECT_FALSE(semaphore_exists(name)) << narrow(name);

    tp.click(tp.cancel());
    ASSERT_TRUE(tp.wait_exit(kExitDeadline)) << "still running after Cancel";
    EXPECT_EQ(tp.exit_code(), 0u);
}

TEST_F(ProgramTest, ScanIsEnabledExactlyWhileTheReadySemaphoreExists)
{
    Triggerpad tp;
    ASSERT_NE(tp.dialog(), nullptr);
    ASSERT_TRUE(wait_until([&] { return !tp.scan_enabled(); }, kTickDeadline));

    auto ms_since = [](Clock::time_point t) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
    };
    // The fastest of the rounds is judged, so a single delay by the system does not fail the test.
    long fastestEnable = LONG_MAX, fastestDisable = LONG_MAX;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // On the heap so it can be destroyed in mid-round: the name vanishes when its last handle
        // is closed.
        auto ready = std::make_unique<TestSemaphore>(kReady, 10);
        auto changed = Clock::now();
        ASSERT_TRUE(wait_until([&] { return tp.scan_enabled(); }, kTickDeadline)) << "Scan not enabled";
        const long enableMs = ms_since(changed);

        // Checking must neither use up nor add to the ready semaphore.
        std::this_thread::sleep_for(250ms);
        EXPECT_TRUE(tp.scan_enabled());
        // The count began at 0, so anything found here would be a release made by the program.
        EXPECT_EQ(ready->drain(), 0);

        // Closes the test's handle. If the program kept one of its own, the name would survive and
        // Scan would stay enabled.
        ready.reset();
        changed = Clock::now();
        ASSERT_TRUE(wait_until([&] { return !tp.scan_enabled(); }, kTickDeadline))
            << "Scan not disabled: the program may still hold a handle to the ready semaphore";
        const long disableMs = ms_since(changed);

        std::printf("round %d: enabled after %ld ms, disabled after %ld ms\n", round, enableMs, disableMs);
        fastestEnable = std::min(fastestEnable, enableMs);
        fastestDisable = std::min(fastestDisable, disableMs);
    }
    // One 100 ms tick; the slack is for a loaded machine, not for a slower timer.
    EXPECT_LE(fastestEnable, 500);
    EXPECT_LE(fastestDisable, 500);
    EXPECT_TRUE(tp.running());
}

TEST_F(ProgramTest, ScanReleasesFileReadyThenStopAndEnds)
{
    // Declared before the program object, so they are destroyed after it and the names exist for
    // the whole run.
    TestSemaphore ready(kReady, 10), fileReady(kFileReady, 10), stop(kStop, 10);
    Triggerpad tp;
    ASSERT_NE(tp.dialog(), nullptr);
    ASSERT_TRUE(wait_until([&] { return tp.scan_enabled(); }, kTickDeadline));

    tp.click(tp.scan());

    // Watch the releases as they happen: stop must never come first.
    int fileReadySeen = 0, stopSeen = 0;
    bool stopBeforeFileReady = false;
    const auto deadline = Clock::now() + kExitDeadline;
    while (Clock::now() < deadline) {
        // Sampled before the semaphores are read: a release made just before the exit is still
        // counted in this pass, and the loop ends only afterwards.
        const bool exited = !tp.running();
        // Stop is looked at first. If it is signalled, an earlier file-ready release must be
        // visible by now. In the opposite order, both releases could fall between the two checks
        // and a correct run would look reversed.
        if (stop.signalled()) {
            ++stopSeen;
            if (fileReady.signalled())
                ++fileReadySeen;
            else if (fileReadySeen == 0)
                stopBeforeFileReady = true;
        }
        // Collects any surplus, so a second release would bring the total to 2 and fail the check
        // for exactly 1.
        fileReadySeen += fileReady.drain();
        stopSeen += stop.drain();
        if (exited)
            break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(tp.running()) << "the dialog did not end after Scan";
    EXPECT_EQ(tp.exit_code(), 0u);
    EXPECT_EQ(fileReadySeen, 1);
    EXPECT_EQ(stopSeen, 1);
    EXPECT_FALSE(stopBeforeFileReady);
    EXPECT_EQ(ready.drain(), 0);
}

enum class Ending { CancelButton, EscapeKey };

// GoogleTest finds this by argument-dependent lookup and prints the words instead of raw bytes
// when a case fails.
void PrintTo(Ending e, std::ostream* os) { *os << (e == Ending::CancelButton ? "Cancel button" : "Escape key"); }

// Takes the check for free names from ProgramTest::SetUp() and adds the way of ending as a
// parameter.
class EndingTest : public ProgramTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingTest, ReleasesStopOnly)
{
    TestSemaphore ready(kReady, 10), fileReady(kFileReady, 10), stop(kStop, 10);
    Triggerpad tp;
    ASSERT_NE(tp.dialog(), nullptr);
    ASSERT_TRUE(wait_until([&] { return tp.scan_enabled(); }, kTickDeadline));

    if (GetParam() == Ending::CancelButton)
        tp.click(tp.cancel());
    else
        tp.press_escape();

    ASSERT_TRUE(tp.wait_exit(kExitDeadline)) << "the dialog did not end";
    EXPECT_EQ(tp.exit_code(), 0u);
    // Exactly one release: 2 would mean that the same ending was handled twice.
    EXPECT_EQ(stop.drain(), 1);
    EXPECT_EQ(fileReady.drain(), 0);
    EXPECT_EQ(ready.drain(), 0);
}

INSTANTIATE_TEST_SUITE_P(Program, EndingTest, ::testing::Values(Ending::CancelButton, Ending::EscapeKey),
                         [](const auto& info) {
                             // Becomes part of the test name, where spaces are not allowed, hence
                             // the difference from PrintTo().
                             return info.param == Ending::CancelButton ? "CancelButton" : "EscapeKey";
                         });

std::vector<std::wstring> static_texts(HWND box)
{
    std::vector<std::wstring> texts;
    for (HWND c : children_of(box))
        if (_wcsicmp(class_name(c).c_str(), L"Static") == 0)
            texts.push_back(window_text(c));
    return texts;
}

TEST_F(ProgramTest, ScanWithoutFileReadyShowsTheErrorAndTheDialogStays)
{
    // The file-ready semaphore is left out on purpose; it is created only after the loop.
    TestSemaphore ready(kReady, 10), stop(kStop, 10);
    Triggerpad tp;
    ASSERT_NE(tp.dialog(), nullptr);
    ASSERT_TRUE(wait_until([&] { return tp.scan_enabled(); }, kTickDeadline));

    const std::wstring expected = L"Error: The semaphore \"twain_file_ready_sem\" does not exist.";
    // The second press shows that a failed scan leaves the dialog usable and the error repeatable.
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        tp.click(tp.scan());
        HWND box = nullptr;
        ASSERT_TRUE(wait_until(
            [&] {
                const auto others = tp.other_windows();
                box = others.empty() ? nullptr : others.front();
                return box != nullptr;
            },
            kExitDeadline))
            << "no message box";
        // Its text may be set just after the window shows.
        std::vector<std::wstring> texts;
        // The result is ignored because the check below repeats the search and can then list the
        // texts that were found.
        wait_until(
            [&] {
                texts = static_texts(box);
                return std::find(texts.begin(), texts.end(), expected) != texts.end();
            },
            kTickDeadline);
        std::string seen;
        for (const auto& t : texts)
            seen += " \"" + narrow(t) + "\"";
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << "box texts:" << seen;
        const std::vector<HWND> buttons = [&] {
            std::vector<HWND> out;
            for (HWND c : children_of(box))
                if (_wcsicmp(class_name(c).c_str(), L"Button") == 0 && IsWindowVisible(c))
                    out.push_back(c);
            return out;
        }();
        EXPECT_EQ(buttons.size(), 1u) << "OK only";

        // Does what a click on OK does: the low word is the button's id, and the high word 0 is
        // BN_CLICKED.
        ASSERT_TRUE(PostMessageW(box, WM_COMMAND, IDOK, 0));
        // Without this wait the next round could pick up the old box as if it were new.
        ASSERT_TRUE(wait_until([&] { return !IsWindow(box); }, kExitDeadline)) << "box did not close";

        EXPECT_TRUE(tp.running());
        EXPECT_TRUE(IsWindow(tp.dialog()));
        EXPECT_EQ(stop.drain(), 0) << "nothing is released while the dialog stays";
        EXPECT_FALSE(semaphore_exists(kFileReady));
    }

    // Once the data source offers file-ready, the same dialog can still deliver.
    TestSemaphore fileReady(kFileReady, 10);
    tp.click(tp.scan());
    ASSERT_TRUE(tp.wait_exit(kExitDeadline));
    EXPECT_EQ(fileReady.drain(), 1);
    EXPECT_EQ(stop.drain(), 1);
}

TEST_F(ProgramTest, ScanWhileAnEarlierDeliveryIsPendingStillEnds)
{
    // Maximum 1 as the data source makes them, with a delivery not yet consumed.
    TestSemaphore ready(kReady, 1), fileReady(kFileReady, 1), stop(kStop, 1);
    // Brings the count to its maximum of 1, so the program's own release of this semaphore is
    // refused.
    ASSERT_TRUE(ReleaseSemaphore(fileReady.get(), 1, nullptr));
    Triggerpad tp;
    ASSERT_NE(tp.dialog(), nullptr);
    ASSERT_TRUE(wait_until([&] { return tp.scan_enabled(); }, kTickDeadline));

    tp.click(tp.scan());
    ASSERT_TRUE(tp.wait_exit(kExitDeadline)) << "the refused release stopped the dialog from ending";
    EXPECT_EQ(tp.exit_code(), 0u);
    // The delivery made above is still the only one, since the refused release added nothing.
    EXPECT_EQ(fileReady.drain(), 1);
    EXPECT_EQ(stop.drain(), 1);
}

// ---------------------------------------------------------------------------
// Screenshot driver: holds the ready semaphore and shows the dialog, writes the
// dialog's screen rectangle to RECT_FILE, waits for GO_FILE to appear, then
// ends the dialog with Cancel. Files, not pipes: it runs inside a Wine desktop.

int screenshot_driver(const wchar_t* rectFile, const wchar_t* goFile)
{
    // Held for the whole session, so Scan appears enabled in the picture.
    TestSemaphore ready(kReady, 1);
    Triggerpad tp;
    const HWND dlg = tp.dialog();
    if (dlg == nullptr || !wait_until([&] { return tp.scan_enabled(); }, kTickDeadline))
        return 1;
    SetForegroundWindow(dlg);  // an active caption, as a user sees it
    std::this_thread::sleep_for(300ms);  // let it paint

    RECT r{};
    GetWindowRect(dlg, &r);
    // Written as left, top, width and height: corners (100, 80) and (400, 280) give "100 80 300
    // 200".
    const std::string text = std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                             std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top) + "\n";
    HANDLE f = CreateFileW(rectFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);

    // The result is not used: if the file has not appeared after 60 seconds, the dialog is closed
    // all the same.
    wait_until([&] { return GetFileAttributesW(goFile) != INVALID_FILE_ATTRIBUTES; }, 60s);
    tp.click(tp.cancel());
    return tp.wait_exit(kExitDeadline) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    int wargc = 0;
    // Taken from the wide command line because argv is in the ANSI code page and could lose
    // characters of the file names.
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    // Four arguments are the program, the switch and the two files; with any other number the
    // command line goes to GoogleTest.
    if (wargv != nullptr && wargc == 4 && wcscmp(wargv[1], L"--screenshot-driver") == 0)
        return screenshot_driver(wargv[2], wargv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
