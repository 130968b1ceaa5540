// A real manager loads and unloads a source many times while it lists
// sources, then loads it afresh for MSG_OPENDS: every load starts clean and
// nothing of the library keeps running after the last unload.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include "test_env.h"
#include "twain_host.h"

using testhost::Host;
using testhost::LoadedSource;
using testenv::count;

namespace {

int threadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int n = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    CloseHandle(snapshot);
    return n;
}

}  // namespace

TEST(Reload, ListingFiftyTimesThenOpeningWithTheEntryPoint) {
    testenv::TempDir dir("reload");
    std::filesystem::create_directory(dir / "in");
    int threadsBefore = threadCount();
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
    // Wine may keep a worker thread of its own around briefly.
    for (int i = 0; i < 50 && threadCount() > threadsBefore; ++i) Sleep(100);
    EXPECT_EQ(threadCount(), threadsBefore);
}
