#include "library_thread.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace lumenfeed::sys {

namespace {

// Ids of the LibraryThreads of this load that are running. A slim lock:
// it never owns a kernel handle that could outlive the load.
SRWLOCK g_running_lock = SRWLOCK_INIT;
std::vector<DWORD>& running() {
    static std::vector<DWORD> ids;  // guarded by g_running_lock
    return ids;
}

// Without memory to note it, a thread simply does not count as one of ours.
void set_running(DWORD id, bool on) noexcept {
    AcquireSRWLockExclusive(&g_running_lock);
    auto& ids = running();
    try {
        if (on)
            ids.push_back(id);
        else
            ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    } catch (...) {
    }
    ReleaseSRWLockExclusive(&g_running_lock);
}

}  // namespace

// What a new thread is given: its body and its own reference to the library.
struct LibraryThreadStart {
    std::unique_ptr<LibraryThread::Body> body;
    ModuleRef module;
};

static DWORD WINAPI library_thread_entry(LPVOID param) {
    void* module;
    {
        std::unique_ptr<LibraryThreadStart> start(static_cast<LibraryThreadStart*>(param));
        set_running(GetCurrentThreadId(), true);
        try {
            start->body->run();
        } catch (...) {
            // The bodies contain and report their own faults; whatever gets
            // past them still ends the thread through the exit below.
        }
        set_running(GetCurrentThreadId(), false);
        // The body's captures go while our code is surely still mapped; the
        // reference is dropped below, by the system's code.
        module = start->module.release();
        start.reset();
    }
    // Nothing of ours runs after this: when it drops the last reference, the
    // library is unloaded before the thread ends.
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

ModuleRef ModuleRef::to_this_library() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&library_thread_entry)), &module))
        return {};
    return ModuleRef(module);
}

void ModuleRef::reset(void* module) {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
    module_ = module;
}

void pin_this_library() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&library_thread_entry)), &module);
}

LibraryThread LibraryThread::start_body(std::unique_ptr<Body> body) {
    ModuleRef module = ModuleRef::to_this_library();
    if (!module) return {};
    auto start = std::make_unique<LibraryThreadStart>(LibraryThreadStart{std::move(body), std::move(module)});
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, library_thread_entry, start.get(), 0, &id);
    if (!handle) return {};  // the body and the reference go here
    start.release();  // the thread's now
    LibraryThread thread;
    thread.handle_.reset(handle);
    thread.id_ = id;
    return thread;
}

void LibraryThread::join() {
    if (!handle_.valid()) return;
    WaitForSingleObject(handle_.get(), INFINITE);
    handle_.reset();
}

bool LibraryThread::is_current() const { return id_ != 0 && id_ == GetCurrentThreadId(); }

bool on_library_thread() {
    DWORD self = GetCurrentThreadId();
    AcquireSRWLockShared(&g_running_lock);
    const auto& ids = running();
    bool found = std::find(ids.begin(), ids.end(), self) != ids.end();
    ReleaseSRWLockShared(&g_running_lock);
    return found;
}

}  // namespace lumenfeed::sys
