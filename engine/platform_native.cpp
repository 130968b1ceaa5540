/*
 * Platform services for native builds: no manager library is available, and std::call_once guards
 * the identity build.
 */
#include "platform.h"

#include <mutex>

namespace engine::platform {

void* loadManagerLibrary() { return nullptr; }
DSMENTRYPROC managerEntry(void*) { return nullptr; }
void freeManagerLibrary(void*) {}

void runIdentityInitOnce(void (*fn)()) {
    static std::once_flag once;
    std::call_once(once, fn);
}

}  // namespace engine::platform
