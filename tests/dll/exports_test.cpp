// The shipped DLL exports exactly the names a TWAIN manager looks up.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

struct Section {
    std::string name;
    std::string bytes;
};

// The sections of a PE file, long names ("/4") resolved through the COFF
// string table.
std::vector<Section> peSections(const std::string& file) {
    auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(file[at]) | std::uint8_t(file[at + 1]) << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<Section> sections;
    const std::size_t pe = u32(0x3c);
    if (file.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return sections;
    const std::size_t count = u16(pe + 6);
    const std::size_t strings = u32(pe + 12) + std::size_t(u32(pe + 16)) * 18;
    std::size_t at = pe + 24 + u16(pe + 20);
    for (std::size_t i = 0; i < count; ++i, at += 40) {
        std::string name(file.data() + at, strnlen(file.data() + at, 8));
        if (!name.empty() && name[0] == '/') name = std::string(file.c_str() + strings + std::stoul(name.substr(1)));
        sections.push_back({name, file.substr(u32(at + 20), u32(at + 16))});
    }
    return sections;
}

}  // namespace

// The DLL the tests load is the one that ships: stripped, naming the file
// that keeps its symbols.
TEST(Exports, TheShippedDllIsStrippedAndLinksItsSymbols) {
    const std::string file = testenv::read_file(testenv::out_dir() / "lumenfeed.dll");
    std::vector<Section> sections = peSections(file);
    ASSERT_FALSE(sections.empty());
    std::string link;
    for (const Section& s : sections) {
        EXPECT_NE(s.name.rfind(".debug", 0), 0u) << s.name;
        if (s.name == ".gnu_debuglink") link = s.bytes.c_str();
    }
    EXPECT_EQ(link, "lumenfeed.dll.debug");
    EXPECT_TRUE(std::filesystem::exists(testenv::binary_dir() / "symbols" / "lumenfeed.dll.debug"));
}
