// The few platform services the engine entry needs, kept out of the engine's
// portable code.
#pragma once

#include <utility>

#include "twain.h"

namespace engine::platform {

// A Data Source Manager library that the source loaded itself, freed when its
// owner goes or is reset.
class ManagerLibrary {
public:
    ManagerLibrary() = default;
    ManagerLibrary(const ManagerLibrary&) = delete;
    ManagerLibrary& operator=(const ManagerLibrary&) = delete;
    ManagerLibrary(ManagerLibrary&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
    ManagerLibrary& operator=(ManagerLibrary&& other) noexcept {
        if (this != &other) {
            reset();
            module_ = std::exchange(other.module_, nullptr);
        }
        return *this;
    }
    ~ManagerLibrary() { reset(); }

    // "TWAIN_32.dll", or "TWAINDSM.dll" when the first cannot be loaded;
    // empty when neither loads.
    static ManagerLibrary load();

    explicit operator bool() const { return module_ != nullptr; }
    // Its "DSM_Entry"; null when it has none.
    DSMENTRYPROC entry() const;
    // Frees the library; the owner is empty afterwards.
    void reset();

private:
    void* module_ = nullptr;
};

// Runs fn (the source identity's build) once per load under the system's
// one-time initialisation; a failure of that service ends the process. When
// fn throws, the initialisation is completed as failed, the exception passes
// on, and the next call runs fn again.
void runIdentityInitOnce(void (*fn)());

// The calling thread's id; never 0.
unsigned long currentThreadId();
// Posts WM_NULL to a thread's message queue: it wakes a host that waits in
// GetMessage for the flag its manager callback set, and every other message
// loop ignores it. A thread without a queue simply gets nothing.
void wakeThread(unsigned long threadId);

}  // namespace engine::platform
