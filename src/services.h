// The one crossing between the TWAIN engine and the runtime. The engine calls
// the five rs_* services; the runtime calls back only through
// RSTwainCallbacks (and sourceEntry, reached from DS_Entry). Both sides
// include this header and nothing of each other's internals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct LibIdentityInfo {
    std::uint32_t major_ver = 0;
    std::uint32_t minor_ver = 0;
    std::string manufacturer;
    std::string product_family;
    std::string product_name;
};

// Scan and cancel actions bound to one SimpleDs. Shared between the engine and
// the DS main thread; the reference count is atomic (shared_ptr).
class RSTwainCallbacks {
public:
    RSTwainCallbacks(std::function<void()> scan, std::function<void()> cancel)
        : scanFunction(std::move(scan)), cancelFunction(std::move(cancel)) {}

    void scan() const { scanFunction(); }
    void cancel() const { cancelFunction(); }

    std::function<void()> scanFunction;
    std::function<void()> cancelFunction;
};

using CallbacksRef = std::shared_ptr<RSTwainCallbacks>;

inline RSTwainCallbacks& getCallbacks(const CallbacksRef& ref) { return *ref; }
inline void releaseCallbacks(CallbacksRef& ref) { ref.reset(); }

// One whole BMP file (14-byte file header, BITMAPINFOHEADER, 24-bit bottom-up
// rows padded to four bytes).
using ImageBytes = std::vector<std::uint8_t>;

LibIdentityInfo rs_get_lib_identity_info();
ImageBytes rs_read_default_image();
ImageBytes rs_read_image();
// What rs_open_window did with the callbacks it was given.
enum class OpenWindowOutcome {
    Started,      // a new DS main thread took them
    LoopWaiting,  // released: the recorded main loop still holds live callbacks
    LoopSpent,    // released: the recorded main loop used its callbacks or its thread ended
    NotStarted,   // released: no instance, its lock unusable, or the system refused the thread
};

// Takes over the reference: keeps it for a new DS main thread or releases it.
OpenWindowOutcome rs_open_window(CallbacksRef callbacks);
void rs_host_log(std::string_view text);
