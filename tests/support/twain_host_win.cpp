/*
 * Plays the application and the source manager for a TWAIN data source, so that tests can drive it
 * through its entry point and watch what it sends back. LoadedSource puts a copy of the DLL and
 * its config in a folder and yields the entry point; Host calls that with its own identity and
 * hands over dsmEntry and a memory table through setEntryPoint. Notifications return through the
 * static dsmEntry, which finds the Host by Id in g_hosts, records them and runs the test's action.
 * The remaining helpers build config text, probe semaphores and wait with a time limit.
 */
#include "twain_host.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "blake3.h"
#include "test_env.h"

namespace testhost {

namespace {

std::mutex g_hosts_mutex;
std::vector<Host*> g_hosts;  // hosts that currently exist, for dsmEntry routing

// The first call measures, the second fills. Empty input returns early because WideCharToMultiByte
// treats a length of 0 as an error.
std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

// The memory table holds plain function pointers without a context argument, so allocate and free
// reach their records through this single object.
CountingMemory& CountingMemory::instance() {
    static CountingMemory m;
    return m;
}

// Forgets the records but frees nothing: blocks still held stay allocated and are no longer
// counted as live.
void CountingMemory::reset() {
    std::lock_guard lock(mutex_);
    live_.clear();
    freed_.clear();
    allocations_ = 0;
    fail_ = 0;
}

std::size_t CountingMemory::live() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

std::size_t CountingMemory::allocations() const {
    std::lock_guard lock(mutex_);
    return allocations_;
}

bool CountingMemory::isLive(TW_HANDLE h) const {
    std::lock_guard lock(mutex_);
    return live_.count(h) != 0;
}

bool CountingMemory::everFreed(TW_HANDLE h) const {
    std::lock_guard lock(mutex_);
    return freed_.count(h) != 0;
}

// Makes the next n calls of allocate return null; appAllocate is not affected.
void CountingMemory::failNext(int n) {
    std::lock_guard lock(mutex_);
    fail_ = n;
}

TW_HANDLE TW_CALLINGSTYLE CountingMemory::allocate(TW_UINT32 size) {
    auto& m = instance();
    std::lock_guard lock(m.mutex_);
    if (m.fail_ > 0) {
        --m.fail_;
        return nullptr;
    }
    HGLOBAL h = GlobalAlloc(GHND, size);
    if (h) {
        m.live_.insert(h);
        // GlobalAlloc may hand out the value of a freed handle again. Without this, everFreed
        // would answer true for the new, live block.
        m.freed_.erase(h);
        ++m.allocations_;
    }
    return h;
}

void TW_CALLINGSTYLE CountingMemory::free(TW_HANDLE h) {
    auto& m = instance();
    {
        // The records change before GlobalFree runs. In the other order, another thread could be
        // given the same handle value in between, and its new entry would be erased here.
        std::lock_guard lock(m.mutex_);
        m.live_.erase(h);
        m.freed_.insert(h);
    }
    GlobalFree(h);
}

TW_MEMREF TW_CALLINGSTYLE CountingMemory::lock(TW_HANDLE h) { return GlobalLock(h); }
void TW_CALLINGSTYLE CountingMemory::unlock(TW_HANDLE h) { GlobalUnlock(h); }

// Bypasses the records, so a block the application makes for the source shows in neither live()
// nor allocations(). Freed through the table, it does show in everFreed().
TW_HANDLE CountingMemory::appAllocate(TW_UINT32 size) { return GlobalAlloc(GHND, size); }

Host::Host(DSENTRYPROC entry, TW_UINT32 appId) : entry_(entry) {
    app_.Id = appId;
    app_.Version.MajorNum = 1;
    app_.Version.Language = TWLG_ENGLISH;
    app_.Version.Country = TWCY_USA;
    app_.ProtocolMajor = 2;
    app_.ProtocolMinor = 3;
    app_.SupportedGroups = DF_APP2 | DF_DSM2 | DG_CONTROL | DG_IMAGE;
    std::strcpy(app_.Manufacturer, "Test");
    std::strcpy(app_.ProductFamily, "Test host");
    std::strcpy(app_.ProductName, "Test host app");
    // Registered last, when app_.Id is set, because dsmEntry matches on that Id.
    std::lock_guard lock(g_hosts_mutex);
    g_hosts.push_back(this);
}

Host::~Host() {
    std::lock_guard lock(g_hosts_mutex);
    std::erase(g_hosts, this);
}

TW_UINT16 Host::call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return entry_(&app_, dg, dat, msg, data);
}

TW_UINT16 Host::callNullOrigin(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return entry_(nullptr, dg, dat, msg, data);
}

TW_UINT16 Host::status() {
    // Starts from 0xFFFF so that a source that leaves the structure untouched is not mistaken for
    // one reporting condition code 0.
    TW_STATUS st{0xFFFF, 0xFFFF};
    call(DG_CONTROL, DAT_STATUS, MSG_GET, &st);
    return st.ConditionCode;
}

TW_UINT16 Host::setEntryPoint() {
    return setEntryPoint(
        MemoryTable{&CountingMemory::allocate, &CountingMemory::free, &CountingMemory::lock, &CountingMemory::unlock});
}

TW_UINT16 Host::setEntryPoint(const MemoryTable& memory) {
    TW_ENTRYPOINT ep{};
    ep.Size = sizeof ep;
    ep.DSM_Entry = &Host::dsmEntry;
    ep.DSM_MemAllocate = memory.allocate;
    ep.DSM_MemFree = memory.free;
    ep.DSM_MemLock = memory.lock;
    ep.DSM_MemUnlock = memory.unlock;
    return call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep);
}

TW_UINT16 Host::open() {
    // The identity is fetched once, with a null origin, and reused by later opens. The Id is set
    // after MSG_GET because that call fills the structure: application Id 7 gives source Id 1007.
    if (source_.Id == 0) {
        callNullOrigin(DG_CONTROL, DAT_IDENTITY, MSG_GET, &source_);
        source_.Id = 1000 + app_.Id;  // a manager assigns the source its Id
    }
    return call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_);
}

TW_UINT16 Host::close() {
    TW_UINT16 rc = call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
    freeLibraryAfterClose(rc);
    return rc;
}

TW_UINT16 Host::enable(bool showUI) {
    TW_USERINTERFACE ui{};
    ui.ShowUI = showUI ? 1 : 0;
    return call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
}

TW_UINT16 Host::disable() {
    TW_USERINTERFACE ui{};
    return call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
}

std::vector<Notification> Host::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

// Polls copies of the list, so a message recorded before the call counts too; use
// clearNotifications first to wait for a new one. It sleeps without pumping window messages.
bool Host::waitForNotification(TW_UINT16 msg, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& n : notifications())
            if (n.msg == msg) return true;
        Sleep(10);
    }
    return false;
}

void Host::clearNotifications() {
    std::lock_guard lock(mutex_);
    notifications_.clear();
}

void Host::onNotify(std::function<void(TW_UINT16)> action) {
    std::lock_guard lock(mutex_);
    onNotify_ = std::move(action);
}

// Accepts only DG_CONTROL / DAT_NULL messages and routes them by the destination's Id, so hosts
// alive together need distinct Ids: with equal ones, the last registered gets them all. Runs on
// the thread the source calls from, whose id is recorded.
TW_UINT16 TW_CALLINGSTYLE Host::dsmEntry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                                        TW_UINT16 msg, TW_MEMREF data) {
    (void)origin;
    (void)data;
    if (dg != DG_CONTROL || dat != DAT_NULL || !dest) return TWRC_FAILURE;
    Host* host = nullptr;
    {
        std::lock_guard lock(g_hosts_mutex);
        for (Host* h : g_hosts)
            if (h->app_.Id == dest->Id) host = h;
    }
    if (!host) return TWRC_FAILURE;
    std::function<void(TW_UINT16)> action;
    {
        std::lock_guard lock(host->mutex_);
        host->notifications_.push_back({msg, std::this_thread::get_id(), dest->Id});
        // The action is copied and run after the mutex is released, so it may call methods such as
        // notifications() or onNotify() that take the same mutex. The notification is already in
        // the list by then.
        action = host->onNotify_;
    }
    if (action) action(msg);
    return host->notifyAnswer_.load();
}

// ---- GetMessageWaiter ----

namespace {
// Posted by the waiter's own timer thread when its time is up.
constexpr UINT kWaiterTimeout = WM_APP + 0x71;
}  // namespace

// Must be built on the thread that will call wait, since that thread's id is kept for the time-out
// message. The queue has to exist first, or PostThreadMessageW to this thread would fail.
GetMessageWaiter::GetMessageWaiter(Host& host) : host_(host), thread_(GetCurrentThreadId()) {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the queue
    host_.onNotify([this](TW_UINT16 m) { flag_ = m; });
}

// The action captures this object, so it must be withdrawn before the object goes.
GetMessageWaiter::~GetMessageWaiter() { host_.onNotify(nullptr); }

// Runs a plain GetMessageW loop, as an application would, and looks at flag_ only after
// dispatching a message. A notification that brings no message to wake the thread therefore ends
// as a time-out, with 0 returned.
TW_UINT16 GetMessageWaiter::wait(int timeoutMs) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD me = thread_;
    std::thread timer([done, me, timeoutMs] {
        if (WaitForSingleObject(done, static_cast<DWORD>(timeoutMs)) == WAIT_TIMEOUT)
            PostThreadMessageW(me, kWaiterTimeout, 0, 0);
    });
    TW_UINT16 seen = 0;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kWaiterTimeout) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if ((seen = flag_.load()) != 0) break;
    }
    SetEvent(done);
    // Once the timer thread has ended it can post no more, so the loop below removes the last
    // possible time-out message; the event may then be closed as well.
    timer.join();
    CloseHandle(done);
    // A time-out posted just as the flag was seen must not reach the next wait.
    while (PeekMessageW(&msg, nullptr, kWaiterTimeout, kWaiterTimeout, PM_REMOVE)) {
    }
    if (seen) flag_ = 0;
    return seen;
}

// The DLL is copied so that each test has its own module path with its own config.toml beside it;
// both are in place before the DLL is loaded. Throws when loading fails.
LoadedSource::LoadedSource(const std::filesystem::path& folder, const std::string& config) {
    dll_ = folder / "lumenfeed.dll";
    std::filesystem::copy_file(testenv::out_dir() / "lumenfeed.dll", dll_,
                               std::filesystem::copy_options::overwrite_existing);
    if (!config.empty()) testenv::write_file(folder / "config.toml", config);
    HMODULE module = LoadLibraryW(dll_.c_str());
    if (!module) throw std::runtime_error("cannot load " + dll_.string());
    module_ = module;
    entry_ = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
}

LoadedSource::~LoadedSource() { unload(); }

// Drops the one reference taken by the constructor and may be called again without effect. Whether
// the DLL really left the process is what mapped() tells.
void LoadedSource::unload() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
    module_ = nullptr;
    entry_ = nullptr;
}

bool LoadedSource::mapped() const { return GetModuleHandleW(dll_.c_str()) != nullptr; }

std::filesystem::path LoadedSource::logFile() const {
    // The DLL names its log after its own full path as GetModuleFileNameW gives it.
    wchar_t buffer[MAX_PATH] = {};
    std::wstring full = dll_.wstring();
    if (module_) {
        DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module_), buffer, MAX_PATH);
        // A result equal to the buffer size means the path was cut; dll_ is then used instead.
        if (n > 0 && n < MAX_PATH) full.assign(buffer, n);
    }
    std::string path = utf8(full);
    std::string hex = lumenfeed::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    PWSTR local = nullptr;
    SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
    std::filesystem::path folder = std::filesystem::path(local) / "Quorlane" / "LUMENFEED";
    CoTaskMemFree(local);
    // Only the first five hex digits of the hash go into the name: a hash starting "3fa9c1" gives
    // "3fa9c_rCURRENT.log". Another spelling of the same path gives another name.
    return folder / (hex.substr(0, 5) + "_rCURRENT.log");
}

std::string LoadedSource::logText() const { return testenv::read_file(logFile()); }

// A TOML literal string takes backslashes as they are, but the path must not hold a single quote.
std::string tomlPath(const std::filesystem::path& p) { return "'" + utf8(p.wstring()) + "'"; }

std::string isolatedConfig(const std::filesystem::path& transferFolder, const std::string& extra) {
    return "file_transfer_path = " + tomlPath(transferFolder) + "\n" + extra;
}

// Returns true or not at all: on a time-out the process ends with exit code 3.
bool finishesWithin(int timeoutMs, std::function<void()> fn) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(shared->m);
        shared->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->m);
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return shared->done; })) {
        lock.unlock();
        worker.join();
        return true;
    }
    // A deadlock: the stuck thread holds the source's locks, so nothing after
    // this can be trusted. Report and end the whole test binary now.
    std::fprintf(stderr, "DEADLOCK: operation did not finish within %d ms\n", timeoutMs);
    // _Exit flushes no streams, so the message is pushed out first.
    std::fflush(stderr);
    std::_Exit(3);
}

// --- A manager that frees the source the moment MSG_CLOSEDS succeeds ---

void Host::freeLibraryAfterClose(TW_UINT16 rc) {
    // Acts once, and only after a successful close; a refused close leaves the library loaded and
    // the entry point usable.
    if (!freeOnClose_ || rc != TWRC_SUCCESS) return;
    freeOnClose_->unload();
    freeOnClose_ = nullptr;
    entry_ = nullptr;
}

// --- end of freeing on close ---

bool waitUntil(int timeoutMs, const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        Sleep(20);
    }
    // One last look, so that a condition met during the final sleep still counts, and a timeoutMs
    // of 0 checks once.
    return condition();
}

bool semaphoreExists(const std::string& name) {
    HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
    if (!h) return false;
    // Closed at once, because an open handle would keep the semaphore alive after its owner let
    // go.
    CloseHandle(h);
    return true;
}

// False when the semaphore does not exist or its count is already at the maximum.
bool releaseSemaphore(const std::string& name) {
    HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
    if (!h) return false;
    BOOL ok = ReleaseSemaphore(h, 1, nullptr);
    CloseHandle(h);
    return ok != FALSE;
}

SemaphoreNames::SemaphoreNames(const std::string& prefix) {
    static std::atomic<int> serial{0};
    // Process id and serial number keep names apart between processes and within one: the second
    // object in process 4120 gets "_ready_4120_1" after its prefix.
    std::string suffix = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(serial++);
    ready = prefix + "_ready_" + suffix;
    fileReady = prefix + "_file_ready_" + suffix;
    stop = prefix + "_stop_" + suffix;
}

std::string SemaphoreNames::configLines() const {
    return "ds_ready_semaphore_name = '" + ready + "'\nfile_ready_semaphore_name = '" + fileReady +
           "'\nstop_semaphore_name = '" + stop + "'\n";
}

bool SemaphoreNames::allExist() const {
    return semaphoreExists(ready) && semaphoreExists(fileReady) && semaphoreExists(stop);
}

// The extra text goes last, so a table header in it cannot swallow the semaphore keys. It must not
// repeat a key already written here, since duplicates are a parse error.
std::string sessionConfig(const std::filesystem::path& transferFolder, const SemaphoreNames& names,
                          const std::string& extra) {
    return isolatedConfig(transferFolder, "empty_transfer_folder_on_start = false\n") + names.configLines() + extra;
}

}  // namespace testhost
