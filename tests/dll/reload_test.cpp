// A real manager loads and unloads a source many times while it lists
// sources, then loads it afresh for MSG_OPENDS: every load starts clean and
// nothing of the library keeps running after the last unload.
#include <windows.h>

#include <gtest/gtest.h>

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
    testenv::TempDir dir("reload-counts");
    std::filesystem::create_directory(dir / "in");
    std::filesystem::path dll;
    std::filesystem::path log;
    {
        LoadedSource source(dir.path(), testhost::isolatedConfig(dir / "in"));
        dll = source.dllPath();
        log = source.logFile();
    }
    auto list = [&](int cycle) {
        HMODULE module = LoadLibraryW(dll.c_str());
        ASSERT_NE(module, nullptr) << "cycle " << cycle << ", error " << GetLastError();
        auto entry = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
        TW_IDENTITY id{};
        EXPECT_EQ(entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS) << "cycle " << cycle;
        if (cycle == 0) testhost::holdImportsOf(module);
        ASSERT_TRUE(FreeLibrary(module));
    };
    list(0);
    testhost::ProcessCounts before = testhost::processCounts();
    int initializingBefore = count(testenv::read_file(log), "TWAIN Data Source initializing");

    for (int cycle = 1; cycle <= kCycles && !testing::Test::HasFailure(); ++cycle) list(cycle);

    waitForThreadsToEnd(before.threads);
    testhost::ProcessCounts after = testhost::processCounts();
    RecordProperty("before", testhost::describe(before));
    RecordProperty("after", testhost::describe(after));
    SCOPED_TRACE("before: " + testhost::describe(before) + "; after: " + testhost::describe(after));
    EXPECT_EQ(after.firstFreeTlsIndex, before.firstFreeTlsIndex);
    EXPECT_EQ(after.freeTlsIndices, before.freeTlsIndices);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.handles, before.handles);

    // Every load built its instance afresh, and the freed library holds its
    // log file no more: it opens without any sharing.
    EXPECT_EQ(count(testenv::read_file(log), "TWAIN Data Source initializing") - initializingBefore, kCycles);
    HANDLE exclusive = CreateFileW(log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
}

TEST(Reload, SessionsLeaveNothingBehind) {
    constexpr int kCycles = 20;
    testenv::TempDir dir("reload-sessions");
    std::filesystem::create_directory(dir / "in");
    std::filesystem::path dll;
    {
        LoadedSource source(dir.path(), testhost::isolatedConfig(dir / "in"));
        dll = source.dllPath();
    }
    auto session = [&](int cycle) {
        HMODULE module = LoadLibraryW(dll.c_str());
        ASSERT_NE(module, nullptr) << "cycle " << cycle;
        if (cycle == 0) testhost::holdImportsOf(module);
        {
            Host host(reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry"))));
            ASSERT_EQ(host.setEntryPoint(), TWRC_SUCCESS);
            ASSERT_EQ(host.open(), TWRC_SUCCESS);
            ASSERT_EQ(host.enable(true), TWRC_SUCCESS);
            EXPECT_EQ(host.disable(), TWRC_SUCCESS);
            ASSERT_EQ(host.close(), TWRC_SUCCESS);
        }
        ASSERT_TRUE(FreeLibrary(module));
    };
    int threadsAtStart = processThreadCount();
    session(0);
    waitForThreadsToEnd(threadsAtStart);
    testhost::ProcessCounts before = testhost::processCounts();
    for (int cycle = 1; cycle <= kCycles && !testing::Test::HasFailure(); ++cycle) session(cycle);
    waitForThreadsToEnd(before.threads);
    testhost::ProcessCounts after = testhost::processCounts();
    RecordProperty("before", testhost::describe(before));
    RecordProperty("after", testhost::describe(after));
    SCOPED_TRACE("before: " + testhost::describe(before) + "; after: " + testhost::describe(after));
    EXPECT_EQ(after.firstFreeTlsIndex, before.firstFreeTlsIndex);
    EXPECT_EQ(after.freeTlsIndices, before.freeTlsIndices);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.handles, before.handles);
}
