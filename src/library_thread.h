// Threads of the library's own, and the references to the library that keep
// its code mapped while they run. A manager may free the library at any
// moment, also while one of these threads is still inside it: each thread
// therefore holds a reference of its own, taken by its creator before the
// thread starts and dropped by the thread itself as its very last act
// (FreeLibraryAndExitThread, which needs a thread made with CreateThread).
// The last of those drops, when the manager's is already gone, unloads the
// library on the way out of that thread.
#pragma once

#include <memory>
#include <utility>

#include "sys.h"

namespace lumenfeed::sys {

// One counted reference to a loaded module, freed by the destructor.
class ModuleRef {
public:
    ModuleRef() = default;
    explicit ModuleRef(void* module) : module_(module) {}
    ModuleRef(const ModuleRef&) = delete;
    ModuleRef& operator=(const ModuleRef&) = delete;
    ModuleRef(ModuleRef&& other) noexcept : module_(other.release()) {}
    ModuleRef& operator=(ModuleRef&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~ModuleRef() { reset(); }

    // A new reference to the module that holds this library's code; empty
    // when the system refuses one.
    static ModuleRef to_this_library();

    void* get() const { return module_; }
    explicit operator bool() const { return module_ != nullptr; }
    void* release() { return std::exchange(module_, nullptr); }
    void reset(void* module = nullptr);

private:
    void* module_ = nullptr;
};

// Keeps this library loaded until the process ends. For the one case where
// no thread of ours can tell when a host thread has left our code.
void pin_this_library();

// A started thread of the library, joinable once. Destroying or detaching it
// only closes the handle: the thread keeps the library mapped by itself and
// ends on its own.
struct LibraryThreadStart;

class LibraryThread {
public:
    LibraryThread() = default;
    LibraryThread(LibraryThread&&) noexcept = default;
    LibraryThread& operator=(LibraryThread&& other) noexcept = default;
    ~LibraryThread() = default;

    // Runs body on a new thread. When the system refuses the thread, body is
    // destroyed on the calling thread and the result is not joinable.
    template <class F>
    static LibraryThread start(F&& body) {
        return start_body(std::make_unique<BodyOf<std::decay_t<F>>>(std::forward<F>(body)));
    }

    bool joinable() const { return handle_.valid(); }
    // Waits for the thread's end without a time limit.
    void join();
    void detach() { handle_.reset(); }
    // Whether the calling thread is this one.
    bool is_current() const;

private:
    struct Body {
        virtual ~Body() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct BodyOf final : Body {
        explicit BodyOf(F&& f) : f(std::move(f)) {}
        explicit BodyOf(const F& f) : f(f) {}
        void run() override { f(); }
        F f;
    };
    static LibraryThread start_body(std::unique_ptr<Body> body);
    friend struct LibraryThreadStart;

    UniqueHandle handle_;
    unsigned long id_ = 0;
};

// Whether the calling thread is one that LibraryThread started.
bool on_library_thread();

}  // namespace lumenfeed::sys
