// The provider side of the library: the three named semaphores and the start
// of the provider executable, against the real system under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "external_provider.h"
#include "provider_log_capture.h"
#include "sys.h"
#include "test_env.h"

namespace lumenfeed {
namespace {

using namespace std::chrono_literals;

// Names of this test process only, so parallel tests never meet them.
std::string unique_name(const std::string& role) {
    // The counter is static, so names differ between calls, while the process id keeps them apart
    // between processes. In process 4242 the first configuration gets lf_test_4242_1_ready,
    // lf_test_4242_2_file_ready and lf_test_4242_3_stop.
    static int counter = 0;
    return "lf_test_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter) + "_" + role;
}

config::TwainConfig unique_config() {
    config::TwainConfig config;
    config.ds_ready_semaphore_name = unique_name("ready");
    config.file_ready_semaphore_name = unique_name("file_ready");
    config.stop_semaphore_name = unique_name("stop");
    return config;
}

// A named semaphore lives as long as some handle to it is open, so false means that the last one
// was closed. The probe must close its own handle, or it would itself keep the object alive and
// spoil later checks. A name held by another kind of object, such as an event, also gives false.
bool semaphore_exists(const std::string& name) {
    HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
    if (!h) return false;
    CloseHandle(h);
    return true;
}

// Holds copies of the names, so a test can still look for them after it has changed the
// configuration or let it go.
struct Names {
    std::string ready, file_ready, stop;
};
Names names_of(const config::TwainConfig& c) {
    // Filled by position, so the order here has to follow the member order of Names.
    return {c.ds_ready_semaphore_name, c.file_ready_semaphore_name, c.stop_semaphore_name};
}
void expect_none_exist(const Names& n) {
    EXPECT_FALSE(semaphore_exists(n.ready)) << n.ready;
    EXPECT_FALSE(semaphore_exists(n.file_ready)) << n.file_ready;
    EXPECT_FALSE(semaphore_exists(n.stop)) << n.stop;
}
void expect_all_exist(const Names& n) {
    EXPECT_TRUE(semaphore_exists(n.ready)) << n.ready;
    EXPECT_TRUE(semaphore_exists(n.file_ready)) << n.file_ready;
    EXPECT_TRUE(semaphore_exists(n.stop)) << n.stop;
}

// ---- semaphores ----

TEST(ExternalProviderEvents, DefaultNamesExistExactlyWhileTheRecordLives) {
    config::TwainConfig defaults;
    Names names = names_of(defaults);
    ASSERT_EQ(names.ready, "lumenfeed_ready_sem");
    ASSERT_EQ(names.file_ready, "twain_file_ready_sem");
    ASSERT_EQ(names.stop, "twain_stop_sem");
    // The default names are fixed, not made unique, so a process that already holds one of them
    // shows up here, before create is tried.
    expect_none_exist(names);
    {
        auto events = ExternalProviderEvents::create(defaults);
        ASSERT_TRUE(events) << events.error().message;
        expect_all_exist(names);
        // Releases by hand while the record still lives. The destructor then runs at the closing
        // brace on a record that has nothing left to close.
        events->release();
        expect_none_exist(names);
    }
    {
        // The destructor closes them as well.
        auto events = ExternalProviderEvents::create(defaults);
        ASSERT_TRUE(events);
        expect_all_exist(names);
    }
    expect_none_exist(names);
}

TEST(ExternalProviderEvents, SemaphoresStartEmptyHoldOneSignalAndAreNotInherited) {
    auto config = unique_config();
    auto events = ExternalProviderEvents::create(config);
    ASSERT_TRUE(events) << events.error().message;
    for (auto [handle, name] : {std::pair{events->file_ready(), config.file_ready_semaphore_name},
                                std::pair{events->stop(), config.stop_semaphore_name},
                                std::pair{events->ds_ready(), config.ds_ready_semaphore_name}}) {
        SCOPED_TRACE(name);
        // A wait of zero milliseconds only polls: a timeout means that the count is 0. A
        // successful poll would take the signal, which the checks further down rely on.
        EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(handle, &flags));
        EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);

        // The provider's side: one release counts, a second finds it full.
        HANDLE provider = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
        // Opens the semaphore by name with only the right to release it, so the signal travels
        // through the named object and not through the handle of the record.
        ASSERT_TRUE(provider);
        EXPECT_TRUE(ReleaseSemaphore(provider, 1, nullptr));
        // The maximum count is 1. The first release raises 0 to 1; the second would make 2 and is
        // refused without changing the count. That is why one of the two polls below succeeds and
        // the next times out.
        EXPECT_FALSE(ReleaseSemaphore(provider, 1, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
        CloseHandle(provider);
        EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
}

TEST(ExternalProviderEvents, ANulInAnyNameCreatesNothing) {
    for (int which = 0; which < 3; ++which) {
        auto config = unique_config();
        // Taken before the NUL is added. These are the names a C string call would see, since it
        // stops at the NUL, so the last check also catches a semaphore created under a shortened
        // name.
        Names clean = names_of(config);
        // The index picks the spoiled name: 0 for ready, 1 for file-ready, 2 for stop. With 2, the
        // first two names are still valid, and neither may be left behind as a semaphore.
        std::string* target[] = {&config.ds_ready_semaphore_name, &config.file_ready_semaphore_name,
                                 &config.stop_semaphore_name};
        *target[which] += std::string("\0tail", 5);
        SCOPED_TRACE(which);
        auto events = ExternalProviderEvents::create(config);
        ASSERT_FALSE(events);
        EXPECT_NE(events.error().message.find("NUL"), std::string::npos) << events.error().message;
        expect_none_exist(clean);
    }
}

TEST(ExternalProviderEvents, StopNameTakenByAnEventFailsAndLeavesNoSemaphore) {
    auto config = unique_config();
    // Events and semaphores share one name space in Windows, so a semaphore cannot be created
    // under this name and the system answers ERROR_INVALID_HANDLE. The event has to stay open
    // until create has run, because closing its last handle frees the name.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, config.stop_semaphore_name.c_str());
    ASSERT_TRUE(event);
    auto events = ExternalProviderEvents::create(config);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().message, sys::os_error_text(ERROR_INVALID_HANDLE));
    // A failure on one name must undo the others: nothing may keep the ready or file-ready
    // semaphore open once create has returned its error.
    EXPECT_FALSE(semaphore_exists(config.ds_ready_semaphore_name));
    EXPECT_FALSE(semaphore_exists(config.file_ready_semaphore_name));
    CloseHandle(event);
}

TEST(ExternalProviderEvents, PendingSignalOfAnExistingFileReadyIsSeen) {
    auto config = unique_config();
    // Another process already holds file-ready with a signal pending.
    HANDLE earlier = CreateSemaphoreA(nullptr, 0, 1, config.file_ready_semaphore_name.c_str());
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(ReleaseSemaphore(earlier, 1, nullptr));
    {
        // Creating a semaphore whose name exists opens the existing one and ignores the requested
        // initial count. The pending signal therefore survives: the first poll takes it and the
        // second finds the count back at 0.
        auto events = ExternalProviderEvents::create(config);
        ASSERT_TRUE(events) << events.error().message;
        EXPECT_EQ(WaitForSingleObject(events->file_ready(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(events->file_ready(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // The stop semaphore had no earlier owner, so it starts empty as usual.
        EXPECT_EQ(WaitForSingleObject(events->stop(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    // Still held by the other owner; ours are gone.
    EXPECT_TRUE(semaphore_exists(config.file_ready_semaphore_name));
    EXPECT_FALSE(semaphore_exists(config.ds_ready_semaphore_name));
    CloseHandle(earlier);
}

TEST(ExternalProviderEvents, MoveAssignmentReleasesTheSemaphoresItHeld) {
    auto first_config = unique_config();
    auto second_config = unique_config();
    auto first = ExternalProviderEvents::create(first_config);
    auto second = ExternalProviderEvents::create(second_config);
    ASSERT_TRUE(first && second);
    // Remembered before the move, because the source gives its handle up. The later comparison
    // shows that the handle itself changes owner and is not duplicated.
    void* second_file_ready = second->file_ready();
    // Moves the records inside the two results, not the results themselves. Both still hold a
    // value afterwards, so the emptied source can be inspected.
    first.value() = std::move(second.value());
    expect_none_exist(names_of(first_config));
    expect_all_exist(names_of(second_config));
    EXPECT_EQ(first->file_ready(), second_file_ready);
    EXPECT_EQ(second->file_ready(), nullptr);
    // The first record now owns the semaphores of the second configuration, so releasing it has to
    // make those names disappear.
    first->release();
    expect_none_exist(names_of(second_config));
}

TEST(ExternalProviderEvents, ReleaseLogsOnceAndASecondReleaseDoesNothing) {
    testenv::ProviderLogCapture log;
    auto events = ExternalProviderEvents::create(unique_config());
    ASSERT_TRUE(events);
    events->release();
    events->release();
    // Read while the record is still alive, so whatever its destructor does is not part of the
    // text checked here.
    std::string text = log.text();
    auto first = text.find("[lumenfeed::external_provider]");
    ASSERT_NE(first, std::string::npos) << text;
    auto line = text.find("ExternalProviderEvents cleaned up");
    ASSERT_NE(line, std::string::npos);
    // Searches on from one character past the first match. Finding nothing proves that the second
    // release added no such line.
    EXPECT_EQ(text.find("ExternalProviderEvents cleaned up", line + 1), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG"), std::string::npos);
}

TEST(CloseSemaphoreHandle, InvalidAndFailingHandlesAreLogged) {
    testenv::ProviderLogCapture log;
    close_semaphore_handle(nullptr);
    // Null and INVALID_HANDLE_VALUE are both refused with the same message, which accounts for the
    // count of 2 below.
    close_semaphore_handle(INVALID_HANDLE_VALUE);
    HANDLE gone = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    ASSERT_TRUE(gone);
    CloseHandle(gone);
    // The value was a real handle but is closed by now, so the call gets past the check for
    // invalid values and the system reports the failure. No handle may be opened between the two
    // closes, because Windows can hand out the same value again.
    close_semaphore_handle(gone);
    std::string text = log.text();
    std::size_t invalid = 0;
    for (auto at = text.find("Attempted to close an invalid semaphore handle"); at != std::string::npos;
         at = text.find("Attempted to close an invalid semaphore handle", at + 1))
        ++invalid;
    EXPECT_EQ(invalid, 2u) << text;
    // The error is logged as a quoted field in front of the message, so the expected text is built
    // with the same quoting function.
    std::string expected_e = "{e=" + log::debug_quote(sys::os_error_text(ERROR_INVALID_HANDLE)) + "} ";
    EXPECT_NE(text.find(expected_e + "Failed to close semaphore handle"), std::string::npos) << text;
}

TEST(UniqueHandle, MoveAssignmentClosesTheHandleItHeld) {
    std::string a_name = unique_name("event_a"), b_name = unique_name("event_b");
    sys::UniqueHandle a(CreateEventA(nullptr, TRUE, FALSE, a_name.c_str()));
    sys::UniqueHandle b(CreateEventA(nullptr, TRUE, FALSE, b_name.c_str()));
    ASSERT_TRUE(a && b);
    // The handle in a is the only one to its event, so the name vanishes as soon as the assignment
    // closes it. Looking the names up shows this without touching a closed handle.
    a = std::move(b);
    HANDLE probe = OpenEventA(SYNCHRONIZE, FALSE, a_name.c_str());
    EXPECT_EQ(probe, nullptr);
    if (probe) CloseHandle(probe);
    probe = OpenEventA(SYNCHRONIZE, FALSE, b_name.c_str());
    EXPECT_NE(probe, nullptr);
    if (probe) CloseHandle(probe);
    // The source must be empty after the move, or both objects would close the same handle.
    EXPECT_FALSE(b.valid());
}

// ---- program resolution, without the system ----

TEST(ResolveProviderProgram, Cases) {
    using P = std::filesystem::path;
    const P existing_exe = L"C:\\p\\tool.exe";
    // The existence check is passed in, so the cases need no files on disk. Just two programs
    // exist here: tool.exe in C:\p and bare.exe in the current folder.
    auto exists = [&](const P& p) { return p == existing_exe || p == P(L"bare.exe"); };
    struct Case {
        const wchar_t* configured;
        const char* expected;  // resolved path, or "!" and the error text
    };
    // Scripts are recognised by what remains without the ::$DATA suffix and trailing dots and
    // spaces: "run.bat. ::$DATA" comes down to "run.bat" and is refused. In "run.bat.txt" the last
    // extension is .txt, so it passes unchanged.
    const Case cases[] = {
        {L"", "!program path has no file name"},
        {L"C:\\p\\", "!program path has no file name"},
        {L"C:/p/", "!program path has no file name"},
        {L"C:\\p\\tool", "C:\\p\\tool.exe"},       // ".exe" beside it
        {L"C:\\p\\other", "C:\\p\\other"},         // nothing beside it: as given
        {L"C:\\p\\tool.EXE", "C:\\p\\tool.EXE"},   // already an exe, whatever the case
        {L"C:\\p\\tool.dat", "C:\\p\\tool.dat"},
        {L"bare", "bare.exe"},                     // no folder: same rule, current folder
        {L"C:\\p\\run.bat", "!command scripts are not started"},
        {L"C:\\p\\RUN.CMD", "!command scripts are not started"},
        {L"C:\\p\\run.Bat", "!command scripts are not started"},
        {L"run.cmd", "!command scripts are not started"},
        // Names Windows opens as the same script.
        {L"C:\\p\\run.bat.", "!command scripts are not started"},
        {L"C:\\p\\run.bat ", "!command scripts are not started"},
        {L"C:\\p\\run.cmd. . .", "!command scripts are not started"},
        {L"C:\\p\\run.bat::$DATA", "!command scripts are not started"},
        {L"C:\\p\\run.Cmd::$data", "!command scripts are not started"},
        {L"C:\\p\\run.bat::$DATA. ", "!command scripts are not started"},
        {L"C:\\p\\run.bat. ::$DATA", "!command scripts are not started"},
        {L"C:\\p\\run.bat.txt", "C:\\p\\run.bat.txt"},
        {L"C:\\p\\run.bat:alt", "C:\\p\\run.bat:alt"},  // a named stream of it, no script
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sys::narrow(c.configured));
        auto resolved = resolve_provider_program(P(c.configured), exists);
        std::string expected = c.expected;
        if (expected[0] == '!') {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().message, expected.substr(1));
        } else {
            ASSERT_TRUE(resolved) << resolved.error().message;
            EXPECT_EQ(sys::path_utf8(resolved.value()), expected);
        }
    }
}

TEST(ProviderCommandLine, IsTheConfiguredPathInQuotes) {
    // The quotes keep a path with spaces together as one argument. The line carries the path as
    // configured, without the ".exe" that resolution may add.
    EXPECT_EQ(provider_command_line(L"C:\\a b\\tool"), L"\"C:\\a b\\tool\"");
}

// ---- starting the provider ----

TEST(OsErrorText, SystemMessageThenCodeOrTheFallback) {
    std::string text = sys::os_error_text(ERROR_FILE_NOT_FOUND);
    // Has to stop the test on failure: with a text shorter than the suffix, the subtraction in the
    // next step would wrap around.
    ASSERT_TRUE(text.ends_with(" (os error 2)")) << text;
    std::string message = text.substr(0, text.size() - std::string(" (os error 2)").size());
    EXPECT_FALSE(message.empty());
    // System messages normally end in a line break, which has to be gone before the code is
    // appended.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_FALSE(message.back() == ' ' || message.back() == '\t') << text;

    // A code the system has no message for.
    DWORD unknown = 0x2000ABCD;
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer through this argument,
    // hence the cast. A return of 0 confirms that this system has no text for the code, and leaves
    // nothing to free.
    ASSERT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, unknown, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr),
              0u);
    // Fetched at once, because later calls may overwrite the last error. The fallback text must
    // quote this same reason, followed by the code in decimal, 536914893.
    DWORD why = GetLastError();
    EXPECT_EQ(sys::os_error_text(unknown), "OS Error " + std::to_string(unknown) +
                                               " (FormatMessageW() returned error " + std::to_string(why) +
                                               ") (os error " + std::to_string(unknown) + ")");
}

TEST(RunExternalProvider, NoPathConfigured) {
    testenv::ProviderLogCapture log;
    // The result is a pair: the process, empty when nothing was started, and the text that
    // describes the outcome.
    auto [process, text] = run_external_provider(std::nullopt);
    EXPECT_FALSE(process);
    EXPECT_EQ(text, "No external provider executable path provided");
    std::string logged = log.text();
    EXPECT_NE(logged.find("WARN [lumenfeed::external_provider]"), std::string::npos) << logged;
    EXPECT_NE(logged.find("No external provider executable path provided"), std::string::npos);
    EXPECT_EQ(logged.find("Running external provider executable"), std::string::npos);
}

TEST(RunExternalProvider, StartsThatFailTellTheReason) {
    testenv::TempDir dir("lfprov");
    // Both scripts really exist, so their refusal below comes from the kind of file and not from a
    // missing one.
    testenv::write_file(dir / "run.bat", "@echo started\r\n");
    testenv::write_file(dir / "RUN.CMD", "@echo started\r\n");
    const std::string prefix = "Failed to run external provider executable: ";
    struct Case {
        std::filesystem::path path;
        std::string expected_text;  // whole text, or the end after a '*'
    };
    const std::string not_found = sys::os_error_text(ERROR_FILE_NOT_FOUND);
    const Case cases[] = {
        {dir / "missing.exe", "*(os error 2)"},
        {dir / "missing", "*(os error 2)"},
        {std::filesystem::path(), prefix + "program path has no file name"},
        {std::filesystem::path(dir.path().native() + L"\\"), prefix + "program path has no file name"},
        {dir / "run.bat", prefix + "command scripts are not started"},
        {dir / "RUN.CMD", prefix + "command scripts are not started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sys::path_utf8(c.path));
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy the
        // checks of this one.
        testenv::ProviderLogCapture log;
        auto [process, text] = run_external_provider(c.path);
        EXPECT_FALSE(process);
        if (c.expected_text[0] == '*') {
            // Compared in two ways: against the system text for the error, whatever its language,
            // and against the literal code 2, which does not depend on os_error_text.
            EXPECT_EQ(text, prefix + not_found);
            EXPECT_TRUE(text.ends_with(c.expected_text.substr(1))) << text;
        } else {
            EXPECT_EQ(text, c.expected_text);
        }
        // An empty path still counts as configured, unlike std::nullopt, so the attempt is logged
        // before it is refused.
        std::string logged = log.text();
        EXPECT_NE(logged.find("{external_provider_exe_path=" + log::debug_quote(sys::path_utf8(c.path)) +
                              "} Running external provider executable"),
                  std::string::npos)
            << logged;
        // The log field holds only the reason, so the fixed prefix is cut from the returned text
        // before comparing.
        EXPECT_NE(logged.find("{e=" + log::debug_quote(text.substr(prefix.size())) +
                              "} Failed to run external provider executable"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(logged.find("started successfully"), std::string::npos);
    }
}

// Sets an environment variable for the scope (children inherit it).
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) { SetEnvironmentVariableW(name, value.c_str()); }
    // A null value removes the variable, so children started after the scope do not inherit it.
    ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }

private:
    // Only the pointer is kept, so the name must outlive the object. The tests pass string
    // literals.
    const wchar_t* name_;
};

// Takes the three standard handles away for the scope, like a windowed host.
class NoStandardHandles {
public:
    // Standard handles belong to the whole process, not to a thread. Each one is saved before it
    // is cleared, and the destructor puts it back by the same index.
    NoStandardHandles() {
        for (int i = 0; i < 3; ++i) {
            saved_[i] = GetStdHandle(kWhich[i]);
            SetStdHandle(kWhich[i], nullptr);
        }
    }
    ~NoStandardHandles() {
        for (int i = 0; i < 3; ++i) SetStdHandle(kWhich[i], saved_[i]);
    }

private:
    static constexpr DWORD kWhich[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved_[3];
};

// Tells whether the test process itself has a usable standard handle, which decides what a child
// should report. GetStdHandle gives null when there is none and INVALID_HANDLE_VALUE when it
// fails; neither counts.
bool any_standard_handle() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        if (h && h != INVALID_HANDLE_VALUE) return true;
    }
    return false;
}

// The child's report once it is there whole (its last line is "mark=").
std::map<std::string, std::string> wait_for_report(const std::filesystem::path& file) {
    std::map<std::string, std::string> report;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The file may be half written, so each poll starts over and drops what an earlier one
        // read.
        report.clear();
        std::istringstream in(testenv::read_file(file));
        for (std::string line; std::getline(in, line);) {
            // Splits at the first equals sign, so a value may contain more of them: "cwd=C:\a=b"
            // gives the key cwd and the value C:\a=b.
            auto eq = line.find('=');
            if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // Looks for the key and not its value, so an empty mark ends the wait as well.
        if (report.count("mark")) break;
        std::this_thread::sleep_for(20ms);
    }
    // After ten seconds this returns whatever was read. Missing keys then read as empty strings,
    // and the comparisons in the tests fail instead of hanging.
    return report;
}

// The stand-in provider copied under a name of the test's choosing.
class ChildProgram {
public:
    explicit ChildProgram(const std::string& name) {
        exe_ = dir_ / (name + ".exe");
        std::filesystem::copy_file(testenv::binary_dir() / "report_child.exe", exe_);
    }
    std::filesystem::path folder() const { return dir_.path(); }
    std::filesystem::path report() const { return dir_ / "report.txt"; }

private:
    // Declared before exe_ and initialised in place, so the folder exists when the constructor
    // body builds the path of the copy. The tests create their Reaper after this object, so the
    // child is ended before the folder goes: Windows does not delete the file of a running
    // program.
    testenv::TempDir dir_{"lfchild"};
    std::filesystem::path exe_;
};

// Ends a child the test started, whatever the test's outcome.
struct Reaper {
    HANDLE process = nullptr;
    ~Reaper() {
        if (!process) return;
        TerminateProcess(process, 99);
        // TerminateProcess only starts the ending. The wait, five seconds at most, lets the child
        // be gone before destructors that run later remove its files.
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
};

TEST(RunExternalProvider, StartsTheProgramBesideAPathWithoutExtensionAndLeavesItRunning) {
    ChildProgram child("provider");
    std::filesystem::path configured = child.folder() / "provider";  // no ".exe"
    // A child gets its environment when it is created, so the variables must be set before the
    // start and stay in scope until then.
    ScopedEnv report(L"LF_CHILD_REPORT", child.report().native());
    ScopedEnv stay(L"LF_CHILD_STAY_MS", L"30000");
    ScopedEnv mark(L"LF_CHILD_MARK", L"inherited-environment");
    // An inheritable handle of the host reaches the provider.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    sys::UniqueHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    // An inherited handle has the same numeric value in the child, so passing the number is
    // enough. The event is manual-reset and stays signalled until the check further down.
    ScopedEnv signal(L"LF_CHILD_SIGNAL_HANDLE", std::to_wstring(reinterpret_cast<std::uintptr_t>(event.get())));

    testenv::ProviderLogCapture log;
    auto [process, text] = run_external_provider(configured);
    ASSERT_TRUE(process) << text;
    Reaper reaper;
    // The duplicate is independent of the handles in the returned process, so the child can still
    // be watched and ended after those are closed.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), process->process(), GetCurrentProcess(), &reaper.process, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(text, "External provider executable started successfully");
    EXPECT_TRUE(log.contains("Running external provider executable"));
    EXPECT_TRUE(log.contains("INFO [lumenfeed::external_provider] "));
    EXPECT_TRUE(log.contains("External provider executable started successfully"));

    auto reported = wait_for_report(child.report());
    EXPECT_EQ(reported["cmdline"], "\"" + sys::path_utf8(configured) + "\"");
    EXPECT_EQ(reported["usestdhandles"], any_standard_handle() ? "1" : "0");
    EXPECT_EQ(reported["mark"], "inherited-environment");
    EXPECT_EQ(reported["signalled"], "1");
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // The child must run in the current folder of the host, not in the folder of its own program.
    wchar_t cwd[MAX_PATH * 2];
    GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    EXPECT_EQ(reported["cwd"], sys::narrow(cwd));

    // Closing our handles leaves the provider running.
    EXPECT_EQ(WaitForSingleObject(reaper.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    process->reset();
    EXPECT_EQ(process->process(), nullptr);
    // Gives a child that would die with the handles some time to do so before the second look.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(WaitForSingleObject(reaper.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(RunExternalProvider, AHostWithoutStandardHandlesPassesNone) {
    ChildProgram child("quiet");
    ScopedEnv report(L"LF_CHILD_REPORT", child.report().native());
    ScopedEnv code(L"LF_CHILD_EXIT_CODE", L"7");
    // Declared outside the block, so the process outlives it while the standard handles come back
    // at its end, before the checks that may need to print.
    std::optional<ProviderProcess> process;
    {
        NoStandardHandles windowed;
        auto started = run_external_provider(child.folder() / "quiet.exe");
        process = std::move(started.first);
    }
    ASSERT_TRUE(process);
    Reaper reaper;
    DuplicateHandle(GetCurrentProcess(), process->process(), GetCurrentProcess(), &reaper.process, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    auto reported = wait_for_report(child.report());
    EXPECT_EQ(reported["usestdhandles"], "0");
    // The exit code is final only once the process has ended; before that, GetExitCodeProcess
    // gives STILL_ACTIVE.
    ASSERT_EQ(WaitForSingleObject(process->process(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process->process(), &exit_code));
    EXPECT_EQ(exit_code, 7u);
}

TEST(RunExternalProvider, AConsoleHostPassesItsStandardHandles) {
    // Give the test process three standard handles of its own (pipes), as a
    // console host has.
    HANDLE read_end = nullptr, write_end = nullptr;
    // Null security attributes make both ends non-inheritable, so the child can get them only
    // through copies made for the start.
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    sys::UniqueHandle read_owner(read_end), write_owner(write_end);
    HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
    SetStdHandle(STD_INPUT_HANDLE, read_end);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    SetStdHandle(STD_ERROR_HANDLE, write_end);

    ChildProgram child("console");
    ScopedEnv report(L"LF_CHILD_REPORT", child.report().native());
    auto [process, text] = run_external_provider(child.folder() / "console.exe");
    // Restored before the first check that can leave the test, or a failed start would leave the
    // pipe ends installed for the tests that follow.
    SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved[2]);
    ASSERT_TRUE(process) << text;
    Reaper reaper;
    DuplicateHandle(GetCurrentProcess(), process->process(), GetCurrentProcess(), &reaper.process, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    auto reported = wait_for_report(child.report());
    EXPECT_EQ(reported["usestdhandles"], "1");
    EXPECT_EQ(reported["stdin"], "1");
    EXPECT_EQ(reported["stdout"], "1");
    EXPECT_EQ(reported["stderr"], "1");
    // Our pipe ends themselves were not made inheritable.
    DWORD flags = 0;
    // Passing handles to a child must not change the host's own ones, or children started later
    // could inherit them by accident.
    ASSERT_TRUE(GetHandleInformation(write_end, &flags));
    EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);

    // Once the child is gone and our own write end is closed, no copy of it
    // may remain: the duplicates made for the start were closed again, so
    // the pipe reads as broken.
    ASSERT_EQ(WaitForSingleObject(process->process(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // The order matters: the child's copies go when it exits, then our own end is closed here. Any
    // write end still open after that is a leaked duplicate.
    write_owner.reset();
    DWORD available = 0;
    // Peeking never blocks, whereas a read would hang if a write end were still open. The pipe
    // counts as broken only when no write handle is left.
    EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
}  // namespace lumenfeed
