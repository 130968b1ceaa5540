// A test double for a TWAIN host and its Data Source Manager: drives a
// DS_Entry (the shipped DLL's or the in-process one), hands it DSM_Entry and
// counting memory functions through DAT_ENTRYPOINT, and records the
// notifications the source sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "twain.h"

namespace testhost {

class LoadedSource;

struct Notification {
    TW_UINT16 msg;
    std::thread::id thread;
    TW_UINT32 destId;
};

// Memory functions that count what the source allocates and frees, so tests
// can check for leaks and for frees of the application's own handles.
class CountingMemory {
public:
    static CountingMemory& instance();
    void reset();
    std::size_t live() const;
    std::size_t allocations() const;
    bool isLive(TW_HANDLE h) const;
    bool everFreed(TW_HANDLE h) const;
    // The next n allocations fail (return null).
    void failNext(int n);

    static TW_HANDLE TW_CALLINGSTYLE allocate(TW_UINT32 size);
    static void TW_CALLINGSTYLE free(TW_HANDLE h);
    static TW_MEMREF TW_CALLINGSTYLE lock(TW_HANDLE h);
    static void TW_CALLINGSTYLE unlock(TW_HANDLE h);

    // Allocates a handle the way an application would (counted as the app's).
    TW_HANDLE appAllocate(TW_UINT32 size);

private:
    mutable std::mutex mutex_;
    std::set<TW_HANDLE> live_;
    std::set<TW_HANDLE> freed_;
    std::size_t allocations_ = 0;
    int fail_ = 0;
};

// A manager's four memory functions, as DAT_ENTRYPOINT hands them over.
struct MemoryTable {
    DSM_MEMALLOCATE allocate;
    DSM_MEMFREE free;
    DSM_MEMLOCK lock;
    DSM_MEMUNLOCK unlock;
};

class Host {
public:
    // Uses the given entry (in-process DS_Entry or one from a loaded DLL).
    explicit Host(DSENTRYPROC entry, TW_UINT32 appId = 1);
    ~Host();

    TW_IDENTITY& app() { return app_; }
    TW_IDENTITY& source() { return source_; }

    TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data);
    TW_UINT16 callNullOrigin(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data);
    // The condition code DAT_STATUS reports now.
    TW_UINT16 status();

    // DAT_ENTRYPOINT / MSG_SET with this double's DSM_Entry and CountingMemory.
    TW_UINT16 setEntryPoint();
    // The same with another manager's memory functions.
    TW_UINT16 setEntryPoint(const MemoryTable& memory);
    // DAT_IDENTITY MSG_OPENDS with source() (Id assigned like a manager does).
    TW_UINT16 open();
    TW_UINT16 close();
    TW_UINT16 enable(bool showUI);
    TW_UINT16 disable();

    // What the fake manager saw.
    std::vector<Notification> notifications() const;
    bool waitForNotification(TW_UINT16 msg, int timeoutMs);
    void clearNotifications();
    // Answer the next notifications with this return code (default success).
    void setNotifyAnswer(TW_UINT16 rc) { notifyAnswer_ = rc; }
    // Runs inside DSM_Entry when a notification arrives (re-entrant calls).
    void onNotify(std::function<void(TW_UINT16 msg)> action);

    DSENTRYPROC entry() const { return entry_; }

    // --- A manager that frees the source the moment MSG_CLOSEDS succeeds ---
    // From now on close() frees source's library as soon as its MSG_CLOSEDS
    // returns TWRC_SUCCESS, also when close() runs inside a notification (as
    // the open-source manager does). Nothing may call this Host afterwards.
    void freeLibraryOnClose(LoadedSource& source) { freeOnClose_ = &source; }

private:
    void freeLibraryAfterClose(TW_UINT16 rc);
    LoadedSource* freeOnClose_ = nullptr;
    // --- end of freeing on close ---

    static TW_UINT16 TW_CALLINGSTYLE dsmEntry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                                             TW_UINT16 msg, TW_MEMREF data);
    DSENTRYPROC entry_;
    TW_IDENTITY app_{};
    TW_IDENTITY source_{};
    mutable std::mutex mutex_;
    std::vector<Notification> notifications_;
    std::function<void(TW_UINT16)> onNotify_;
    std::atomic<TW_UINT16> notifyAnswer_{TWRC_SUCCESS};
};

// ---- A host that waits in GetMessage for its manager callback ----
// Like hosts built on the console sample application: the callback the
// manager runs (on whatever thread notifies) only records the message in a
// flag, and the host's own thread sleeps in GetMessage and looks at the flag
// only after a message has woken it.
class GetMessageWaiter {
public:
    // Makes the calling thread's message queue and routes host's
    // notifications into the flag. Construct on the thread that will wait,
    // before it enables the source.
    explicit GetMessageWaiter(Host& host);
    ~GetMessageWaiter();
    // Waits in GetMessage; after each message it reads the flag. Returns the
    // flagged message (and clears the flag), or 0 when no message found it
    // set within timeoutMs.
    TW_UINT16 wait(int timeoutMs);

private:
    Host& host_;
    unsigned long thread_;
    std::atomic<TW_UINT16> flag_{0};
};

// The shipped DLL copied into a fresh folder (with an optional config.toml)
// and loaded there, so each test gets its own instance, config and log file.
class LoadedSource {
public:
    // config: text of config.toml, or empty for none.
    LoadedSource(const std::filesystem::path& folder, const std::string& config);
    ~LoadedSource();
    DSENTRYPROC entry() const { return entry_; }
    const std::filesystem::path& dllPath() const { return dll_; }
    void unload();
    bool loaded() const { return module_ != nullptr; }
    // Whether the library is still mapped into this process (by anyone).
    bool mapped() const;
    // <LocalAppData>\Quorlane\LUMENFEED\<first five hex of BLAKE3(path)>_rCURRENT.log
    std::filesystem::path logFile() const;
    std::string logText() const;

private:
    std::filesystem::path dll_;
    void* module_ = nullptr;
    DSENTRYPROC entry_ = nullptr;
};

// A config.toml that keeps a test's files in its own folder.
std::string isolatedConfig(const std::filesystem::path& transferFolder, const std::string& extra = "");

// Windows form of a path for a TOML literal string.
std::string tomlPath(const std::filesystem::path& p);

// Runs fn on a thread and fails the test (returns false) when it does not end
// within timeoutMs: a deadlock fails fast instead of hanging the run.
bool finishesWithin(int timeoutMs, std::function<void()> fn);

// Polls condition every 20 ms until it holds or timeoutMs has passed.
bool waitUntil(int timeoutMs, const std::function<bool()>& condition);

// The provider's side of the named semaphores.
bool semaphoreExists(const std::string& name);
bool releaseSemaphore(const std::string& name);

// The three semaphore names of one test, unique in this process, and the
// config.toml lines that give them to the library.
struct SemaphoreNames {
    explicit SemaphoreNames(const std::string& prefix);
    std::string configLines() const;
    // The DS main thread creates ready first, file-ready and stop just after
    // it: a test releases one only once all three exist.
    bool allExist() const;

    std::string ready, fileReady, stop;
};

// isolatedConfig for a session with the user interface: the transfer folder's
// files are kept and the semaphores carry the test's own names.
std::string sessionConfig(const std::filesystem::path& transferFolder, const SemaphoreNames& names,
                          const std::string& extra = "");

}  // namespace testhost

// ---- What the process holds: counts for tests that load and free the
// library many times (twain_host_counts_win.cpp). ----
namespace testhost {

struct ProcessCounts {
    int handles = 0;           // open kernel handles
    int threads = 0;           // threads of this process
    int freeTlsIndices = 0;    // TlsAlloc calls that would still succeed
    unsigned long firstFreeTlsIndex = 0;  // what the next TlsAlloc returns
    std::size_t crtHeapBytes = 0;         // crtHeapBytesInUse()
    std::size_t processHeapBytes = 0;     // processHeapBytesInUse()
};

// GetProcessHandleCount answers 0 under Wine, so handles are counted by
// probing the handle values with GetHandleInformation.
int processHandleCount();
int processThreadCount();
int freeTlsIndexCount();
unsigned long firstFreeTlsIndex();
ProcessCounts processCounts();
std::string describe(const ProcessCounts& counts);

// Bytes in blocks in use on the C runtime's heap (msvcrt's own, where the
// library's static runtimes allocate, as this host's do) and on the process
// heap, where the system allocates on the library's behalf.
std::size_t crtHeapBytesInUse();
std::size_t processHeapBytesInUse();

// Loads every library that the module imports and keeps it loaded for the
// rest of the process, as a host application has them already; a load and
// free cycle of the module then maps only the module itself.
void holdImportsOf(void* module);

}  // namespace testhost
