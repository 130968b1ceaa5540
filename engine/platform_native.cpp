#include "platform.h"

#include <functional>
#include <mutex>
#include <thread>

namespace engine::platform {

ManagerLibrary ManagerLibrary::load() { return {}; }
DSMENTRYPROC ManagerLibrary::entry() const { return nullptr; }
void ManagerLibrary::reset() { module_ = nullptr; }

void runIdentityInitOnce(void (*fn)()) {
    static std::once_flag once;
    std::call_once(once, fn);
}

unsigned long currentThreadId() {
    return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id())) | 1u;
}

}  // namespace engine::platform
