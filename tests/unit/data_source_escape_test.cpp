// A failure that escapes the build of DATA_SOURCE as an exception still
// shows the one fatal box. Its own binary: the build runs once a process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "config.h"
#include "data_source.h"

namespace {

// Counts the fatal boxes until told to stop, pressing OK on each; keeps the
// text of the first.
struct BoxWatch {
    std::atomic<bool> stop{false};
    std::atomic<int> boxes{0};
    std::string first_text;
    std::thread thread{[this] {
        while (!stop) {
            HWND box = FindWindowW(nullptr, L"Fatal error during initialization");
            if (box && IsWindowVisible(box)) {
                wchar_t text[4096] = {};
                GetDlgItemTextW(box, 0xFFFF, text, 4096);
                if (boxes++ == 0) {
                    std::wstring w = text;
                    first_text.assign(w.begin(), w.end());
                }
                PostMessageW(box, WM_COMMAND, IDOK, 0);
                while (IsWindow(box)) Sleep(10);
            }
            Sleep(10);
        }
    }};
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~BoxWatch() { finish(); }
};

}  // namespace

TEST(DataSourceBuild, AnExceptionThatEscapesShowsOneBox) {
    lumenfeed::config::set_known_folder_lookup_for_tests(
        [](lumenfeed::sys::KnownFolder) -> std::optional<std::filesystem::path> {
            throw std::runtime_error("the known folder lookup failed");
        });
    {
        BoxWatch watch;
        EXPECT_EQ(lumenfeed::data_source(), nullptr);
        EXPECT_EQ(lumenfeed::data_source(), nullptr);
        Sleep(300);
        watch.finish();
        EXPECT_EQ(watch.boxes.load(), 1);
        EXPECT_EQ(watch.first_text, "the known folder lookup failed");
    }
    lumenfeed::config::set_known_folder_lookup_for_tests(nullptr);
}
