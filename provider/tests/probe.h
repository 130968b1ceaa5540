// Shared between the tests and triggerpad_probe.dll, which a hook loads into
// triggerpad's process: Wine answers WM_GETICON and the like with 0 when they
// come from another process, so the probe asks from inside.
#pragma once

#include <windows.h>

#include <cstdint>

inline constexpr wchar_t kProbeMapping[] = L"triggerpad_tests_probe";
inline constexpr wchar_t kProbeMessage[] = L"triggerpad_tests_probe";

struct ProbeResult {
    LONG done;
    uint64_t bigIcon;
    uint64_t smallIcon;
    uint64_t dragIcon;
    uint64_t group128;  // LoadIconW(program, 128), shared with what the program loaded
};
