/*
 * Runs the reading of a picture from the transfer folder against real temporary folders and
 * compares both the bitmap returned and the log lines written on the way. A log shared by the
 * whole suite records each candidate file that was found, so the order of attempts can be checked
 * even when a file fails to decode. The tests empty the log with new_lines() before the call under
 * test, because it returns only what was added since the last time. Whatever goes wrong, whether a
 * missing folder, damaged files, no data source or a poisoned lock, the expected result is the
 * built-in picture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "data_source.h"
#include "default_image.h"
#include "image_codec.h"
#include "image_file.h"
#include "log.h"
#include "stb_format.h"
#include "test_env.h"
#include "transfer_image.h"
#include "transfer_image_fixtures.h"

namespace fs = std::filesystem;
namespace img = lumenfeed::image;
using fixtures::Bytes;
using fixtures::PngColour;
using fixtures::jpeg_noise;
using fixtures::noise;
using fixtures::pattern_rgb;
using fixtures::png_rgb;
using Rgb = std::array<std::uint8_t, 3>;

namespace {

// Copied into Bytes so that it compares directly with the vectors the readers return.
Bytes built_in() {
    auto bmp = lumenfeed::default_image_bmp();
    return Bytes(bmp.begin(), bmp.end());
}

// Distinct, position-dependent RGB pixels. (Pushed one by one: GCC 12
// reports a bogus -Wstringop-overflow for the inserted list here.)

}  // namespace

// ---- read_transfer_image and rs_read_image ----

namespace {

// The log of this test program, kept in a folder of its own.
class TransferLog {
public:
    // A constructor cannot report a failed set-up to the test framework, so the handle just stays
    // empty; SetUp() asks available() and fails the test there.
    TransferLog() {
        lumenfeed::log::LoggerSettings settings;
        settings.folder = dir_.path();
        settings.basename = "transfer";
        auto handle = lumenfeed::log::setup_logger(settings);
        if (handle) handle_ = std::move(handle.value());
    }
    // The destructor body runs before the members go, so the logger is uninstalled while its
    // handle and folder still exist.
    ~TransferLog() { lumenfeed::log::uninstall_logger_for_tests(); }
    bool available() const { return static_cast<bool>(handle_); }

    // Lines written since the last call.
    std::vector<std::string> new_lines() {
        // Without the flush, lines still buffered would be missed now and turn up in the next
        // call, charged to the wrong case.
        lumenfeed::log::flush();
        std::string text;
        for (const auto& entry : fs::directory_iterator(dir_.path())) text += testenv::read_file(entry.path());
        // The whole log is read again each time and the part already handed out is cut off. The
        // min matters because substr throws when the start lies beyond the end.
        std::string fresh = text.substr(std::min(seen_, text.size()));
        seen_ = text.size();
        std::vector<std::string> lines;
        std::istringstream in(fresh);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // Declared before the handle and therefore destroyed after it, so the folder is not removed
    // under an open log.
    testenv::TempDir dir_{"lf-transfer-log"};
    lumenfeed::log::LoggerHandle handle_;
    std::size_t seen_ = 0;
};

bool has(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

// The file names of the "Found image file" lines, in order.
std::vector<std::string> found_files(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
        if (!has(line, "DEBUG [lumenfeed::data_source]") || !has(line, "} Found image file")) continue;
        // The path is the last quoted field, so its closing quote and brace mark the end of the
        // file name. Searching back from there for either slash finds the start on Windows and
        // elsewhere: a path ending in /image.png gives image.png.
        auto end = line.find("\"}");
        auto start = line.find_last_of("\\/", end);
        names.push_back(line.substr(start + 1, end - start - 1));
    }
    return names;
}

lumenfeed::DataSource source_for(const fs::path& folder) {
    lumenfeed::DataSource data;
    data.config.file_transfer_path = folder;
    return data;
}

using Folder = std::map<std::string, std::optional<Bytes>>;  // nothing: a folder of that name

// An entry without bytes becomes a folder, which lets a case put a directory where a candidate
// file is expected. Empty bytes are different: they make a file of length zero.
void fill(const fs::path& folder, const Folder& entries) {
    for (const auto& [name, bytes] : entries) {
        if (bytes) {
            testenv::write_bytes(folder / name, *bytes);
        } else {
            fs::create_directory(folder / name);
        }
    }
}

}  // namespace

// One logger serves all tests of the suite, since it is installed for the process as a whole.
// Lines from earlier tests therefore stay in it until new_lines() has passed over them.
class TransferFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log_ = new TransferLog; }
    void SetUp() override { ASSERT_TRUE(log_->available()) << "the file logger could not start"; }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }
    static TransferLog* log_;
};

TransferLog* TransferFolder::log_ = nullptr;

TEST_F(TransferFolder, CandidatesInOrder) {
    // The sizes differ between formats, so width and height alone tell which candidate was used.
    Bytes png_5x4 = png_rgb(5, 4);
    Bytes bmp_7x3 = fixtures::bmp_image(7, 3, 3, pattern_rgb(7, 3));
    Bytes jpg_16x8 = jpeg_noise(16, 8);
    Bytes jpeg_24x8 = jpeg_noise(24, 8);
    struct Case {
        const char* name;
        Folder entries;
        std::optional<std::pair<int, int>> size;  // nothing: the built-in picture
        // A file is logged when it is found, before it is decoded, so damaged candidates are
        // listed too. The last name is the picture used, unless the built-in one was returned.
        std::vector<std::string> found;
    } cases[] = {
        {"png only", {{"image.png", png_5x4}}, {{5, 4}}, {"image.png"}},
        {"bmp wins over png", {{"image.bmp", bmp_7x3}, {"image.png", png_5x4}}, {{7, 3}}, {"image.bmp"}},
        {"damaged bmp, then jpg",
         {{"image.bmp", noise(500, 1)}, {"image.jpg", jpg_16x8}, {"image.png", png_5x4}},
         {{16, 8}},
         {"image.bmp", "image.jpg"}},
        {"jpeg", {{"image.jpeg", jpeg_24x8}, {"image.png", png_5x4}}, {{24, 8}}, {"image.jpeg"}},
        {"png named jpg, alone", {{"image.jpg", png_5x4}}, std::nullopt, {"image.jpg"}},
        {"png named jpg, then the next candidates",
         {{"image.jpg", png_5x4}, {"image.jpeg", png_5x4}, {"image.png", png_5x4}},
         {{5, 4}},
         {"image.jpg", "image.jpeg", "image.png"}},
        {"folder named image.bmp", {{"image.bmp", std::nullopt}, {"image.png", png_5x4}}, {{5, 4}}, {"image.png"}},
        {"every candidate damaged",
         {{"image.bmp", Bytes{'B', 'M'}}, {"image.jpg", Bytes{}}, {"image.jpeg", noise(100, 2)},
          {"image.png", Bytes(png_5x4.begin(), png_5x4.end() - 20)}},
         std::nullopt,
         {"image.bmp", "image.jpg", "image.jpeg", "image.png"}},
        {"other names ignored", {{"photo.png", png_5x4}, {"image.webp", png_5x4}, {"image", png_5x4}}, std::nullopt, {}},
        {"empty folder", {}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::TempDir dir("lf-transfer");
        fill(dir.path(), c.entries);
        // Drops what is already in the log, so that the first line read afterwards belongs to this
        // case.
        log_->new_lines();
        Bytes result = source_for(dir.path()).read_transfer_image();
        if (c.size) {
            auto v = fixtures::view_bmp(result);
            ASSERT_TRUE(v.ok);
            EXPECT_EQ(v.width, c.size->first);
            EXPECT_EQ(v.height, c.size->second);
        } else {
            EXPECT_EQ(result, built_in());
        }
        {
            auto lines = log_->new_lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(has(lines[0], "DEBUG [lumenfeed::data_source]") && has(lines[0], "{base=") &&
                        has(lines[0], "} Reading image from transfer folder"))
                << lines[0];
            EXPECT_EQ(found_files(lines), c.found);
            // One line for the start plus one per candidate found. A file that fails to decode
            // adds no line either.
            EXPECT_EQ(lines.size(), 1 + c.found.size()) << "the fallback logs nothing of its own";
        }
        // The folder is only read.
        for (const auto& [name, bytes] : c.entries) EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
}

TEST_F(TransferFolder, MissingFolderGivesTheBuiltInPicture) {
    testenv::TempDir dir("lf-transfer");
    log_->new_lines();
    EXPECT_EQ(source_for(dir / "absent").read_transfer_image(), built_in());
    // A missing folder is treated like an empty one: the start of the read is logged and nothing
    // more.
    EXPECT_EQ(log_->new_lines().size(), 1u);
}

TEST_F(TransferFolder, SameFileTwice) {
    testenv::TempDir dir("lf-transfer");
    Bytes png = png_rgb(6, 2);
    testenv::write_bytes(dir / "image.png", png);
    auto data = source_for(dir.path());
    Bytes first = data.read_transfer_image();
    Bytes second = data.read_transfer_image();
    EXPECT_EQ(fixtures::view_bmp(first).width, 6);
    EXPECT_EQ(first, second);
    EXPECT_EQ(testenv::read_bytes(dir / "image.png"), png);
}

#ifdef _WIN32
TEST_F(TransferFolder, FileHeldOpenForWritingStillReads) {
    testenv::TempDir dir("lf-transfer");
    testenv::write_bytes(dir / "image.png", png_rgb(3, 3));
    struct Holder {
        // What the writer lets others do. A reader must in turn allow writing when it opens the
        // file, or Windows refuses it with a sharing violation while the writer is there.
        DWORD share;
        const char* name;
    } holders[] = {{FILE_SHARE_READ, "writer sharing read"},
                   {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, "writer sharing all"}};
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        HANDLE writer = CreateFileW((dir / "image.png").c_str(), GENERIC_WRITE, h.share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        Bytes result = source_for(dir.path()).read_transfer_image();
        // Closed before the check and before the next round, since a writer that shares reading
        // only would keep the second writer from opening the file.
        CloseHandle(writer);
        EXPECT_EQ(fixtures::view_bmp(result).width, 3);
    }
}
#endif

TEST_F(TransferFolder, ReadImageFallbacksAndLock) {
    testenv::TempDir dir("lf-transfer");
    testenv::write_bytes(dir / "image.png", png_rgb(4, 1));

    log_->new_lines();
    EXPECT_EQ(lumenfeed::read_image_with(nullptr), built_in());
    {
        auto lines = log_->new_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(has(lines[0], "ERROR [lumenfeed] ") && has(lines[0], ": Data source instance is not initialized"))
            << lines[0];
    }

    // The cell points at a folder with a good picture, so the built-in result shows that a
    // poisoned lock stops the read altogether.
    lumenfeed::DataSourceCell poisoned(source_for(dir.path()));
    poisoned.poison_for_tests();
    EXPECT_EQ(lumenfeed::read_image_with(&poisoned), built_in());
    {
        auto lines = log_->new_lines();
        // The error is the only line; a read of the folder would have logged its start as well.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(has(lines[0], "ERROR [lumenfeed] ") && has(lines[0], ": Failed to lock data source mutex"))
            << lines[0];
    }

    lumenfeed::DataSourceCell cell(source_for(dir.path()));
    EXPECT_EQ(fixtures::view_bmp(lumenfeed::read_image_with(&cell)).width, 4);
    // The guard returned here is a temporary and gives the lock back at the end of the statement.
    EXPECT_TRUE(cell.lock()) << "the lock is left usable";
}
