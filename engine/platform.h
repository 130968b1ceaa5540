// The few platform services the engine entry needs, kept out of the engine's
// portable code.
#pragma once

#include "twain.h"

namespace engine::platform {

// "TWAIN_32.dll", or "TWAINDSM.dll" when the first cannot be loaded; null when
// neither loads.
void* loadManagerLibrary();
DSMENTRYPROC managerEntry(void* library);
void freeManagerLibrary(void* library);

// Runs fn (the source identity's build) once per load under the system's one-time initialisation; a failure
// of that service ends the process.
void runIdentityInitOnce(void (*fn)());

}  // namespace engine::platform
