#include "platform.h"

#include <functional>
#include <mutex>
#include <thread>

namespace engine::platform {

ManagerLibrary ManagerLibrary::load() { return {}; }
DSMENTRYPROC ManagerLibrary::entry() const { return nullptr; }
void ManagerLibrary::reset() { module_ = nullptr; }

// Not std::call_once: a throwing fn must leave the flag unset on every
// standard library, so that the next caller builds again.
void runIdentityInitOnce(void (*fn)()) {
    static std::mutex mutex;
    static bool done = false;
    std::lock_guard lock(mutex);
    if (done) return;
    fn();
    done = true;
}

unsigned long currentThreadId() {
    return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id())) | 1u;
}
void wakeThread(unsigned long) {}

}  // namespace engine::platform
