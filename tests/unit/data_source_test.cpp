/*
 * Checks which file names count as images, that cleaning a folder deletes only such files, and
 * that the running binary can name itself. The cleaning test reuses names from the extension
 * table, so both functions are held to the same rule.
 */
#include <gtest/gtest.h>

#include "data_source.h"
#include "test_env.h"

namespace lf = lumenfeed;

TEST(SupportedExtension, ComparesTheLastExtensionWithoutCase) {
    // A leading dot starts a name and not an extension, so ".png" has none, while "..png" has
    // ".png" because its last dot is not its first character.
    struct Case {
        const wchar_t* name;
        bool supported;
    } cases[] = {
        {L"a.PNG", true},   {L"b.jpeg", true},    {L"c.Webp", true},   {L"d.JPG", true},  {L"e.bmp", true},
        {L"notes.txt", false}, {L".png", false},  {L"x.png.txt", false}, {L"noext", false}, {L"..png", true},
        {L"f.pngx", false}, {L"g.jp", false},     {L"h.", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lf::has_supported_extension(std::filesystem::path(L"C:\\t") / c.name), c.supported)
            << std::filesystem::path(c.name).string();
}

TEST(CleanTransferFolder, DeletesImageFilesDirectlyInsideOnly) {
    testenv::TempDir dir("clean");
    const char* doomed[] = {"a.PNG", "b.jpeg", "c.Webp", "d.JPG", "e.bmp"};
    const char* kept[] = {"notes.txt", ".png", "x.png.txt"};
    for (auto* name : doomed) testenv::write_file(dir / name, "x");
    for (auto* name : kept) testenv::write_file(dir / name, "x");
    // A folder named like an image must survive with its contents, so the name alone does not
    // decide.
    std::filesystem::create_directory(dir / "old.png");
    testenv::write_file(dir.path() / "old.png" / "f.png", "x");

    ASSERT_TRUE(lf::clean_transfer_folder(dir.path()).has_value());

    for (auto* name : doomed) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (auto* name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "old.png" / "f.png"));
}

TEST(CleanTransferFolder, MissingFolderFailsWithTheSystemText) {
    testenv::TempDir dir("clean");
    auto result = lf::clean_transfer_folder(dir / "does-not-exist");
    ASSERT_FALSE(result.has_value());
    // Code 3 is the system's answer for a path that does not exist.
    EXPECT_NE(result.error().message.find("(os error 3)"), std::string::npos) << result.error().message;
}

TEST(CurrentlyExecuting, NamesThisBinary) {
    auto path = lf::currently_executing();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename(), "unit_data_source_test.exe");
}
