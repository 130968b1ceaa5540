// Runs with Wine's built-in TWAIN_32.dll switched off: the source must fall
// back to "TWAINDSM.dll", and fail cleanly when neither can be loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_env.h"
#include "twain_host.h"

using testhost::Host;
using testhost::LoadedSource;

namespace {

// Turns the Unix path held in an environment variable into one Windows calls accept, relying on
// Wine showing / as drive Z: "/build/fake" becomes "Z:\build\fake".
std::filesystem::path windowsDir(const char* variable) {
    std::string text = std::getenv(variable);
    for (char& c : text)
        if (c == '/') c = '\\';
    return std::filesystem::path("Z:" + text);
}

std::filesystem::path fakeDsmDir() { return windowsDir("LUMENFEED_FAKE_DSM_DIR"); }

// Reads the fake manager's own counter through its export. Both failures are negative, -1 when the
// library is not loaded and -2 when it lacks the export, so a caller's check for >= 0 catches
// either. GetModuleHandleW takes no reference, so asking does not keep the library loaded.
LONG notificationsOf(const wchar_t* name) {
    HMODULE module = GetModuleHandleW(name);
    if (module == nullptr) return -1;
    using CountFn = LONG (*)();
    auto count = reinterpret_cast<CountFn>(reinterpret_cast<void*>(GetProcAddress(module, "fake_dsm_notifications")));
    return count ? count() : -2;
}

}  // namespace

// Run with Wine's TWAIN_32.dll set aside for a native one: the source binds
// "TWAIN_32.dll" whenever it loads, "TWAINDSM.dll" only when it does not,
// never both, and notifies through the one it bound.
TEST(ManagerChoice, TheFirstManagerLibraryThatLoadsIsBound) {
    // folderVariable names the environment variable whose folder joins the DLL search path; bound
    // must be loaded by the open, and untouched must stay out of the process.
    struct Case {
        const char* what;
        const char* folderVariable;
        const wchar_t* bound;
        const wchar_t* untouched;
    } cases[] = {
        {"only TWAINDSM.dll", "LUMENFEED_FAKE_DSM_DIR", L"TWAINDSM.dll", L"TWAIN_32.dll"},
        {"both", "LUMENFEED_FAKE_BOTH_DIR", L"TWAIN_32.dll", L"TWAINDSM.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::TempDir dir("choice");
        std::filesystem::create_directory(dir / "in");
        LoadedSource source(dir.path(), testhost::isolatedConfig(dir / "in"));
        ASSERT_TRUE(SetDllDirectoryW(windowsDir(c.folderVariable).c_str()));
        // Not loaded yet, so finding it after the open shows that the open brought it in.
        ASSERT_EQ(GetModuleHandleW(c.bound), nullptr);
        Host host(source.entry());
        ASSERT_EQ(host.open(), TWRC_SUCCESS);
        EXPECT_EQ(GetModuleHandleW(c.untouched), nullptr) << "the other library was loaded too";
        // A baseline taken after the open, so that only what enabling adds is counted.
        const LONG before = notificationsOf(c.bound);
        ASSERT_GE(before, 0) << "the expected library is not loaded";
        EXPECT_EQ(host.enable(false), TWRC_SUCCESS);
        EXPECT_EQ(notificationsOf(c.bound), before + 1);
        TW_PENDINGXFERS pending{};
        // The notification put the source in state 6; ending the pending transfer brings it back
        // to state 5, which disabling needs.
        EXPECT_EQ(host.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
        EXPECT_EQ(host.disable(), TWRC_SUCCESS);
        EXPECT_EQ(host.close(), TWRC_SUCCESS);
        EXPECT_EQ(GetModuleHandleW(c.bound), nullptr) << "not freed after the last close";
        // Null restores the default search order, so later tests in this process do not find the
        // fake managers.
        SetDllDirectoryW(nullptr);
    }
}

TEST(ManagerBinding, WithoutAnyManagerOpenFailsAndLeavesNoInstance) {
    testenv::TempDir dir("bind");
    std::filesystem::create_directory(dir / "in");
    LoadedSource source(dir.path(), testhost::isolatedConfig(dir / "in"));
    Host host(source.entry());
    ASSERT_EQ(GetModuleHandleW(L"TWAINDSM.dll"), nullptr);
    EXPECT_EQ(host.open(), TWRC_FAILURE);
    EXPECT_EQ(host.status(), TWCC_BUMMER);
    // No instance: a triplet of the application is answered statically.
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(host.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_FAILURE);
    // A different code from the failed open's TWCC_BUMMER, so this answer cannot be mistaken for a
    // leftover of that one.
    EXPECT_EQ(host.status(), TWCC_BADPROTOCOL);
}

TEST(ManagerBinding, FallsBackToTwaindsmAndFreesItAfterTheLastClose) {
    testenv::TempDir dir("bind");
    std::filesystem::create_directory(dir / "in");
    LoadedSource source(dir.path(), testhost::isolatedConfig(dir / "in"));
    ASSERT_TRUE(SetDllDirectoryW(fakeDsmDir().c_str()));
    Host host(source.entry());
    ASSERT_EQ(host.open(), TWRC_SUCCESS);
    HMODULE dsm = GetModuleHandleW(L"TWAINDSM.dll");
    ASSERT_NE(dsm, nullptr);
    using CountFn = LONG (*)();
    // Points into the library, so it may be called only until the close below frees it.
    auto count = reinterpret_cast<CountFn>(reinterpret_cast<void*>(GetProcAddress(dsm, "fake_dsm_notifications")));
    ASSERT_NE(count, nullptr);
    LONG before = count();
    // Enabling without user interface notifies through the bound manager.
    EXPECT_EQ(host.enable(false), TWRC_SUCCESS);
    EXPECT_EQ(count(), before + 1);
    EXPECT_EQ(host.disable(), TWRC_FAILURE);  // state 6 now: disabling needs state 5
    TW_PENDINGXFERS pending{};
    // Also shows that the refused disable left the transfer pending: it can still be ended, and
    // the same disable then succeeds.
    EXPECT_EQ(host.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(host.disable(), TWRC_SUCCESS);
    EXPECT_EQ(host.close(), TWRC_SUCCESS);
    EXPECT_EQ(GetModuleHandleW(L"TWAINDSM.dll"), nullptr);
    SetDllDirectoryW(nullptr);
}
