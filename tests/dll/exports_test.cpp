// The shipped DLL exports exactly the names a TWAIN manager looks up.
#include <windows.h>

#include <gtest/gtest.h>

#include "test_env.h"

TEST(Exports, UndecoratedEntryAndOwnPath) {
    auto dll = testenv::out_dir() / "lumenfeed.dll";
    HMODULE module = LoadLibraryW(dll.c_str());
    ASSERT_NE(module, nullptr) << dll.string();
    // On 32-bit Windows a stdcall function taking 20 bytes of arguments is normally named
    // _DS_Entry@20. GetProcAddress matches the spelling exactly, so each form is looked up on its
    // own.
    EXPECT_NE(GetProcAddress(module, "DS_Entry"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "_DS_Entry@20"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "DS_Entry@20"), nullptr);
    using PathFn = unsigned (*)(char*, unsigned);
    // The detour through void* keeps GCC from warning about a cast between unlike function types.
    auto own_path = reinterpret_cast<PathFn>(reinterpret_cast<void*>(GetProcAddress(module, "currently_executing")));
    ASSERT_NE(own_path, nullptr);
    char buffer[600] = {};
    unsigned n = own_path(buffer, sizeof buffer);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::filesystem::path(buffer).filename(), "lumenfeed.dll");
    FreeLibrary(module);
}
