// The minimal provider of the README (built from the README's own text)
// delivers its picture through the shipped DLL.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_env.h"
#include "transfer_image_fixtures.h"
#include "twain_host.h"

namespace {

using testhost::semaphoreExists;

// The provider started as a separate process; its exit code, or -1.
class Child {
public:
    explicit Child(std::wstring commandLine) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
            CloseHandle(pi_.hThread);
        } else {
            pi_.hProcess = nullptr;
        }
    }
    ~Child() {
        if (!pi_.hProcess) return;
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
        CloseHandle(pi_.hProcess);
    }
    bool started() const { return pi_.hProcess != nullptr; }
    int exitCode(int timeoutMs) {
        DWORD code = 0;
        if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return -1;
        GetExitCodeProcess(pi_.hProcess, &code);
        return static_cast<int>(code);
    }

private:
    PROCESS_INFORMATION pi_{};
};

}  // namespace

TEST(ReadmeProvider, DeliversItsPictureToAWaitingSource) {
    testenv::TempDir dir("readme");
    const auto folder = dir.path() / "transfer";
    std::filesystem::create_directory(folder);
    const testhost::SemaphoreNames names("lf_readme");
    const std::string &ready = names.ready, &fileReady = names.fileReady;
    const std::string config = testhost::sessionConfig(folder, names);
    testhost::LoadedSource source(dir.path(), config);
    testhost::Host host(source.entry(), 31);
    ASSERT_EQ(host.setEntryPoint(), TWRC_SUCCESS);
    ASSERT_EQ(host.open(), TWRC_SUCCESS);

    const int width = 7, height = 5;
    const auto picture = dir.path() / "picture.png";
    testenv::write_bytes(picture, fixtures::png_rgb(width, height));
    // Started around the time the source starts waiting, as a user might:
    // it waits for the ready semaphore first.
    Child provider(L"\"" + (testenv::binary_dir() / "minimal_provider.exe").wstring() + L"\" \"" +
                   picture.wstring() + L"\" \"" + folder.wstring() + L"\" " +
                   std::wstring(ready.begin(), ready.end()) + L" " + std::wstring(fileReady.begin(), fileReady.end()));
    ASSERT_TRUE(provider.started());
    Sleep(300);
    ASSERT_EQ(host.enable(true), TWRC_SUCCESS);
    EXPECT_TRUE(host.waitForNotification(MSG_XFERREADY, 10000)) << source.logText();
    EXPECT_EQ(provider.exitCode(10000), 0);
    EXPECT_TRUE(std::filesystem::exists(folder / "image.png"));
    EXPECT_FALSE(std::filesystem::exists(folder / "image.partial"));

    TW_HANDLE dib = nullptr;
    ASSERT_EQ(host.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    fixtures::Bytes file{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
    auto* p = static_cast<std::uint8_t*>(GlobalLock(dib));
    file.insert(file.end(), p, p + GlobalSize(dib));
    GlobalUnlock(dib);
    testhost::CountingMemory::free(dib);
    const fixtures::BmpView view = fixtures::view_bmp(file);
    ASSERT_TRUE(view.ok);
    ASSERT_EQ(view.width, width);
    ASSERT_EQ(view.height, height);
    const fixtures::Bytes rgb = fixtures::pattern_rgb(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t at = 3 * (std::size_t(y) * width + x);
            EXPECT_EQ(view.rgb(x, y), (std::array<std::uint8_t, 3>{rgb[at], rgb[at + 1], rgb[at + 2]})) << x << "," << y;
        }

    TW_PENDINGXFERS pending{};
    host.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    host.disable();
    EXPECT_TRUE(testhost::finishesWithin(10000, [&] { EXPECT_EQ(host.close(), TWRC_SUCCESS); }));
    EXPECT_FALSE(semaphoreExists(ready));
}
