// Placeholder until the DS main thread exists: no main loop is ever started.
#include "services.h"

void rs_open_window(CallbacksRef callbacks) { releaseCallbacks(callbacks); }
