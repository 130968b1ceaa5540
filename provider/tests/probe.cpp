// WH_GETMESSAGE hook run inside triggerpad: on the probe message it reads the
// dialog's icons and writes them to the tests' shared memory.
#include "probe.h"

// Answers the registered probe message when the hooked thread takes it from its queue: asks the
// dialog for its icons and writes the handles into the mapping that the test created.
extern "C" __declspec(dllexport) LRESULT CALLBACK ProbeHook(int code, WPARAM wParam, LPARAM lParam)
{
    static const UINT probeMessage = RegisterWindowMessageW(kProbeMessage);
    const auto* msg = reinterpret_cast<const MSG*>(lParam);
    // PM_REMOVE skips messages that are merely peeked at, which would otherwise be answered twice.
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->message == probeMessage) {
        if (HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, kProbeMapping)) {
            if (auto* out = static_cast<ProbeResult*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(ProbeResult)))) {
                const HWND dlg = msg->hwnd;
                out->bigIcon = static_cast<uint64_t>(SendMessageW(dlg, WM_GETICON, ICON_BIG, 0));
                out->smallIcon = static_cast<uint64_t>(SendMessageW(dlg, WM_GETICON, ICON_SMALL, 0));
                out->dragIcon = static_cast<uint64_t>(SendMessageW(dlg, WM_QUERYDRAGICON, 0, 0));
                out->group128 = reinterpret_cast<uint64_t>(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(128)));
                // Written last: the test polls done and copies the other fields once it is
                // nonzero.
                InterlockedExchange(&out->done, 1);
                UnmapViewOfFile(out);
            }
            CloseHandle(mapping);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
