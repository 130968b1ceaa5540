// A real manager loads and unloads a source many times while it lists
// sources, then loads it afresh for MSG_OPENDS: every load starts clean and
// nothing of the library keeps running after the last unload.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "test_env.h"
#include "twain_host.h"

using testhost::Host;
using testhost::LoadedSource;
using testenv::count;

namespace {

using testhost::processThreadCount;

// Wine may keep a worker thread of its own around briefly.
void waitForThreadsToEnd(int expected) {
    for (int i = 0; i < 50 && processThreadCount() > expected; ++i) Sleep(100);
}

// Runs cycle(0) as the warm-up (Wine keeps the system libraries loaded from
// then on), takes the process's counts, runs cycles 1 to n and expects the
// same counts again, and the same memory in use within a small allowance.
void expectCyclesLeaveNothingBehind(int cycles, const std::function<void(int)>& cycle) {
    int threadsAtStart = processThreadCount();
    cycle(0);
    waitForThreadsToEnd(threadsAtStart);
    testhost::ProcessCounts before = testhost::processCounts();
    for (int i = 1; i <= cycles && !testing::Test::HasFailure(); ++i) cycle(i);
    waitForThreadsToEnd(before.threads);
    testhost::ProcessCounts after = testhost::processCounts();
    testing::Test::RecordProperty("before", testhost::describe(before));
    testing::Test::RecordProperty("after", testhost::describe(after));
    SCOPED_TRACE("before: " + testhost::describe(before) + "; after: " + testhost::describe(after));
    EXPECT_EQ(after.firstFreeTlsIndex, before.firstFreeTlsIndex);
    EXPECT_EQ(after.freeTlsIndices, before.freeTlsIndices);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.handles, before.handles);
    // Memory in use on the heaps the library allocates from, its own and the
    // system's for it, against a small allowance for the whole run: a single
    // block left per cycle exceeds it over the longest run.
    constexpr long long kHeapAllowance = 4096;
    EXPECT_GT(before.crtHeapBytes, 0u) << "the heap walk saw nothing";
    EXPECT_LE(static_cast<long long>(after.crtHeapBytes) - static_cast<long long>(before.crtHeapBytes),
              kHeapAllowance);
    EXPECT_LE(static_cast<long long>(after.processHeapBytes) - static_cast<long long>(before.processHeapBytes),
              kHeapAllowance);
}

DSENTRYPROC entryOf(HMODULE module) {
    return reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
}

TW_UINT16 listIdentity(DSENTRYPROC entry) {
    TW_IDENTITY id{};
    return entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
}

// A host thread that lives on across loads of the library and runs what it
// is given.
class HostThread {
public:
    HostThread() : thread_([this] { loop(); }) {}
    ~HostThread() {
        run(nullptr);
        thread_.join();
    }
    // Runs fn on the thread and waits for it; null ends the thread.
    void run(std::function<void()> fn) {
        std::unique_lock lock(mutex_);
        bool last = !fn;
        job_ = std::move(fn);
        pending_ = true;
        changed_.notify_all();
        if (!last) changed_.wait(lock, [this] { return !pending_; });
    }

private:
    void loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return pending_; });
            if (!job_) return;
            job_();
            pending_ = false;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool pending_ = false;
    std::thread thread_;
};

// The shipped DLL copied once into a test folder with an isolated config.
struct CopiedLibrary {
    explicit CopiedLibrary(const char* name) : dir(name) {
        std::filesystem::create_directory(dir / "in");
        LoadedSource source(dir.path(), testhost::isolatedConfig(dir / "in"));
        dll = source.dllPath();
        log = source.logFile();
    }
    testenv::TempDir dir;
    std::filesystem::path dll;
    std::filesystem::path log;
};

}  // namespace

TEST(Reload, ListingFiftyTimesThenOpeningWithTheEntryPoint) {
    testenv::TempDir dir("reload");
    std::filesystem::create_directory(dir / "in");
    int threadsBefore = processThreadCount();
    std::filesystem::path log;
    {
        LoadedSource source(dir.path(), testhost::isolatedConfig(dir / "in"));
        log = source.logFile();
        source.unload();
    }
    std::string before = std::filesystem::exists(log) ? testenv::read_file(log) : std::string();
    int initializingBefore = count(before, "TWAIN Data Source initializing");

    for (int i = 0; i < 50; ++i) {
        LoadedSource source(dir.path(), "");
        TW_IDENTITY id{};
        ASSERT_EQ(source.entry()(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS) << i;
        ASSERT_NE(id.SupportedGroups & DG_IMAGE, 0u);
    }
    {
        LoadedSource source(dir.path(), "");
        Host host(source.entry());
        ASSERT_EQ(host.setEntryPoint(), TWRC_SUCCESS);
        ASSERT_EQ(host.open(), TWRC_SUCCESS);
        ASSERT_EQ(host.enable(true), TWRC_SUCCESS);
        TW_USERINTERFACE ui{};
        EXPECT_EQ(host.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
        ASSERT_EQ(host.close(), TWRC_SUCCESS);
    }
    std::string after = testenv::read_file(log);
    EXPECT_EQ(count(after, "TWAIN Data Source initializing") - initializingBefore, 51) << after;
    waitForThreadsToEnd(threadsBefore);
    EXPECT_EQ(processThreadCount(), threadsBefore);
}


// Past the 1,088 TLS indices of a process: a load that left one behind would
// make the host abort before the end.
TEST(Reload, ThreeThousandListingsLeaveNoTlsIndexHandleOrThreadBehind) {
    constexpr int kCycles = 3000;
    CopiedLibrary library("reload-counts");
    int initializingBefore = count(testenv::read_file(library.log), "TWAIN Data Source initializing");
    expectCyclesLeaveNothingBehind(kCycles, [&](int cycle) {
        HMODULE module = LoadLibraryW(library.dll.c_str());
        ASSERT_NE(module, nullptr) << "cycle " << cycle << ", error " << GetLastError();
        EXPECT_EQ(listIdentity(entryOf(module)), TWRC_SUCCESS) << "cycle " << cycle;
        if (cycle == 0) testhost::holdImportsOf(module);
        ASSERT_TRUE(FreeLibrary(module));
    });

    // Every load built its instance afresh, and the freed library holds its
    // log file no more: it opens without any sharing.
    EXPECT_EQ(count(testenv::read_file(library.log), "TWAIN Data Source initializing") - initializingBefore,
              kCycles + 1);
    HANDLE exclusive = CreateFileW(library.log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
}

// The runtimes keep a record for every thread that calls in: one that ends
// while the library is loaded, and one that outlives the library.
TEST(Reload, ListingsFromOtherHostThreadsLeaveNothingBehind) {
    CopiedLibrary library("reload-threads");
    HostThread outliving;
    expectCyclesLeaveNothingBehind(20, [&](int cycle) {
        HMODULE module = LoadLibraryW(library.dll.c_str());
        ASSERT_NE(module, nullptr) << "cycle " << cycle;
        if (cycle == 0) testhost::holdImportsOf(module);
        DSENTRYPROC entry = entryOf(module);
        std::thread([&] { EXPECT_EQ(listIdentity(entry), TWRC_SUCCESS) << "cycle " << cycle; }).join();
        outliving.run([&] { EXPECT_EQ(listIdentity(entry), TWRC_SUCCESS) << "cycle " << cycle; });
        EXPECT_EQ(listIdentity(entry), TWRC_SUCCESS) << "cycle " << cycle;
        ASSERT_TRUE(FreeLibrary(module));
    });
}

TEST(Reload, SessionsLeaveNothingBehind) {
    CopiedLibrary library("reload-sessions");
    expectCyclesLeaveNothingBehind(10, [&](int cycle) {
        HMODULE module = LoadLibraryW(library.dll.c_str());
        ASSERT_NE(module, nullptr) << "cycle " << cycle;
        if (cycle == 0) testhost::holdImportsOf(module);
        {
            Host host(entryOf(module));
            ASSERT_EQ(host.setEntryPoint(), TWRC_SUCCESS);
            ASSERT_EQ(host.open(), TWRC_SUCCESS);
            ASSERT_EQ(host.enable(true), TWRC_SUCCESS);
            EXPECT_EQ(host.disable(), TWRC_SUCCESS);
            ASSERT_EQ(host.close(), TWRC_SUCCESS);
        }
        ASSERT_TRUE(FreeLibrary(module));
    });
}

// The manager frees the library from inside the scan's notification on the
// DS main thread: the last reference goes with that thread's exit, so the
// unload, and the giving back, run on a thread of the library itself.
TEST(Reload, FreesFromInsideTheDsMainThreadsNotificationLeaveNothingBehind) {
    testenv::TempDir dir("reload-free-on-close");
    std::filesystem::create_directory(dir / "in");
    testhost::SemaphoreNames names("lf_reload");
    std::string config = testhost::sessionConfig(dir / "in", names);
    // Few cycles: under Wine the library often goes only some two seconds
    // after the close.
    expectCyclesLeaveNothingBehind(5, [&](int cycle) {
        LoadedSource source(dir.path(), config);
        if (cycle == 0) testhost::holdImportsOf(GetModuleHandleW(source.dllPath().c_str()));
        std::atomic<TW_UINT16> closeRc{0xFFFF};
        {
            Host host(source.entry());
            host.freeLibraryOnClose(source);
            host.onNotify([&](TW_UINT16 msg) {
                if (msg != MSG_XFERREADY) return;
                host.disable();
                closeRc = host.close();
            });
            ASSERT_EQ(host.setEntryPoint(), TWRC_SUCCESS);
            ASSERT_EQ(host.open(), TWRC_SUCCESS);
            ASSERT_EQ(host.enable(true), TWRC_SUCCESS);
            ASSERT_TRUE(testhost::waitUntil(8000, [&] { return names.allExist(); })) << "cycle " << cycle;
            ASSERT_TRUE(testhost::releaseSemaphore(names.fileReady)) << "cycle " << cycle;
            ASSERT_TRUE(testhost::waitUntil(8000, [&] { return closeRc.load() != 0xFFFF; })) << "cycle " << cycle;
            EXPECT_EQ(closeRc.load(), TWRC_SUCCESS) << "cycle " << cycle;
        }
        ASSERT_TRUE(testhost::waitUntil(8000, [&] { return !source.mapped(); })) << "cycle " << cycle;
    });
}
