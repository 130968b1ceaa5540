#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "data_source.h"
#include "sys.h"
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

// ---------------------------------------------------------------------------
// A transfer folder at a drive root

// The drive the ctest setup maps to an empty folder (tests/parts/empty_drive.cmake).
std::filesystem::path emptyDriveRoot() {
    const char* drive = std::getenv("LUMENFEED_EMPTY_DRIVE");
    return std::filesystem::path(drive ? std::string(drive) + "\\" : std::string());
}

// The listing of an empty drive root has no "." or "..": the system answers
// "file not found", which is an empty folder, not a failure.
TEST(CleanTransferFolder, AnEmptyDriveRootIsAnEmptyFolder) {
    const std::filesystem::path root = emptyDriveRoot();
    ASSERT_FALSE(root.empty()) << "LUMENFEED_EMPTY_DRIVE is not set";
    ASSERT_TRUE(std::filesystem::is_directory(root));  // and empty: the setup made it so

    auto empty = lf::clean_transfer_folder(root);
    EXPECT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(lf::sys::create_folder_all(root).has_value());

    testenv::write_file(root / "a.png", "x");
    auto cleaned = lf::clean_transfer_folder(root);
    EXPECT_TRUE(cleaned.has_value()) << cleaned.error().message;
    EXPECT_FALSE(std::filesystem::exists(root / "a.png"));
}

// Windows answers "access denied" when asked to create a drive root: a
// folder that exists is accepted whatever the answer; anything else keeps
// the answer.
TEST(CreateFolderAll, AnExistingFolderIsAcceptedWhateverTheAnswer) {
    testenv::TempDir dir("mkdir");
    testenv::write_file(dir / "file", "x");
    std::vector<std::filesystem::path> asked;
    lf::sys::set_create_folder_call_for_tests([&](const std::filesystem::path& p) -> std::uint32_t {
        asked.push_back(p);
        return 5;  // ERROR_ACCESS_DENIED
    });
    auto existing = lf::sys::create_folder_all(dir.path());
    auto with_separator = lf::sys::create_folder_all(dir.path() / "");
    auto file = lf::sys::create_folder_all(dir / "file");
    auto missing = lf::sys::create_folder_all(dir / "missing");
    lf::sys::set_create_folder_call_for_tests(nullptr);

    EXPECT_TRUE(existing.has_value()) << existing.error().message;
    EXPECT_TRUE(with_separator.has_value()) << with_separator.error().message;
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, lf::sys::os_error_text(5));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, lf::sys::os_error_text(5));
    EXPECT_EQ(asked.size(), 4u);  // the seam stood in for every creation
}
