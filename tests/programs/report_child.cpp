// A stand-in provider for the start tests. It writes what it was given to the
// file named by LF_CHILD_REPORT (one key=value line each, UTF-8), sets the
// event whose inherited handle value LF_CHILD_SIGNAL_HANDLE names, then stays
// for LF_CHILD_STAY_MS milliseconds (capped, so a forgotten child still goes)
// and exits with LF_CHILD_EXIT_CODE.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
    wchar_t buffer[4096];
    DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
    if (n == 0 || n >= 4096) return {};
    return std::wstring(buffer, n);
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// A standard handle the process can use: present and of a known kind.
bool usable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != 0;
}

}  // namespace

int main() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    wchar_t cwd[MAX_PATH * 2] = L"";
    GetCurrentDirectoryW(MAX_PATH * 2, cwd);

    // Only an inherited handle has this value here.
    std::wstring signal = env(L"LF_CHILD_SIGNAL_HANDLE");
    bool signalled = false;
    if (!signal.empty()) {
        auto value = static_cast<std::uintptr_t>(std::wcstoull(signal.c_str(), nullptr, 10));
        signalled = SetEvent(reinterpret_cast<HANDLE>(value)) != 0;
    }

    std::string report;
    report += "signalled=" + std::string(signalled ? "1" : "0") + "\n";
    report += "cmdline=" + utf8(GetCommandLineW()) + "\n";
    report += "usestdhandles=" + std::string((startup.dwFlags & STARTF_USESTDHANDLES) ? "1" : "0") + "\n";
    report += "stdin=" + std::string(usable(STD_INPUT_HANDLE) ? "1" : "0") + "\n";
    report += "stdout=" + std::string(usable(STD_OUTPUT_HANDLE) ? "1" : "0") + "\n";
    report += "stderr=" + std::string(usable(STD_ERROR_HANDLE) ? "1" : "0") + "\n";
    report += "cwd=" + utf8(cwd) + "\n";
    report += "mark=" + utf8(env(L"LF_CHILD_MARK")) + "\n";

    std::wstring target = env(L"LF_CHILD_REPORT");
    if (!target.empty()) {
        // Written whole under another name, then renamed: a reader never sees
        // half a report.
        std::wstring partial = target + L".partial";
        HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
            CloseHandle(file);
            MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }

    DWORD stay = static_cast<DWORD>(std::wcstoul(env(L"LF_CHILD_STAY_MS").c_str(), nullptr, 10));
    if (stay > 60000) stay = 60000;
    if (stay) Sleep(stay);
    return static_cast<int>(std::wcstoul(env(L"LF_CHILD_EXIT_CODE").c_str(), nullptr, 10));
}
