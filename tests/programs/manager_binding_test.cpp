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

std::filesystem::path fakeDsmDir() {
    std::string text = std::getenv("LUMENFEED_FAKE_DSM_DIR");
    for (char& c : text)
        if (c == '/') c = '\\';
    return std::filesystem::path("Z:" + text);
}

}  // namespace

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
    auto count = reinterpret_cast<CountFn>(reinterpret_cast<void*>(GetProcAddress(dsm, "fake_dsm_notifications")));
    ASSERT_NE(count, nullptr);
    LONG before = count();
    // Enabling without user interface notifies through the bound manager.
    EXPECT_EQ(host.enable(false), TWRC_SUCCESS);
    EXPECT_EQ(count(), before + 1);
    EXPECT_EQ(host.disable(), TWRC_FAILURE);  // state 6 now: disabling needs state 5
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(host.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(host.disable(), TWRC_SUCCESS);
    EXPECT_EQ(host.close(), TWRC_SUCCESS);
    EXPECT_EQ(GetModuleHandleW(L"TWAINDSM.dll"), nullptr);
    SetDllDirectoryW(nullptr);
}
