// A thin layer over the Windows user interface: one main window with child
// controls, run on the thread that calls Window::run. The header stays free of
// windows.h; handles appear as void*, styles as plain numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace lumenfeed::ui {

// MulDiv(length, dpi, 96): rounds to the nearest integer, halves away from 0.
int scale_for_dpi(int length, int dpi);

// scale_for_dpi with the screen's LOGPIXELSX, read at the first call in this
// load of the library and kept until it is unloaded.
int scale(int length);

// Process-wide preparation before a thread creates windows: DPI awareness
// (Vista and later), the common controls, and exceptions in timer callbacks
// no longer swallowed (Windows 8 and later).
Status prepare_process();

using Handler = std::function<void()>;

struct WindowDesc {
    std::wstring class_name;
    std::wstring title;
    int client_width = 0;  // already scaled
    int client_height = 0;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
};

struct ControlDesc {
    enum class Kind { Button, Edit };
    Kind kind = Kind::Button;
    std::wstring text;
    int x = 0, y = 0, width = 0, height = 0;  // already scaled, in client coordinates
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
};

class Window;

// A child control. Its handle exists from the window's WM_CREATE until the
// window's WM_NCDESTROY; other threads may use it (set_text) meanwhile.
class Control {
public:
    // SetWindowTextW on the control; fails with the system's error when the
    // control does not exist (yet, or any more).
    Status set_text(std::wstring_view text) const;
    void* handle() const { return hwnd_.load(); }
    int id() const { return id_; }

private:
    friend class Window;
    Control(int id, ControlDesc desc) : id_(id), desc_(std::move(desc)) {}

    int id_;
    ControlDesc desc_;
    std::atomic<void*> hwnd_{nullptr};  // written by the window's thread only
};

enum class ShowCommand { Show, Hide };

// A main window, described before run() and created by it. Shared between
// the thread that runs it and whoever asks it to close.
class Window {
public:
    explicit Window(WindowDesc desc);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Describing, before run(): controls are created in the order added.
    std::shared_ptr<Control> add_control(ControlDesc desc);
    void on_message(std::uint32_t message, Handler handler);
    void on_command(const Control& control, std::uint16_t notification, Handler handler);

    // On the calling thread: registers the class, creates the window (its
    // WM_CREATE creates the controls), shows it, and runs the message loop
    // until WM_QUIT, which WM_NCDESTROY posts. When request_close() came
    // first, gives up without creating anything. A window that still exists
    // when the loop fails is destroyed before run() returns. The handlers are
    // discarded when run() returns.
    Status run(ShowCommand show);

    enum class CloseResult {
        Posted,      // WM_CLOSE is on its way
        NoWindow,    // not created (run() will give up) or already destroyed
        PostFailed,  // the window exists but PostMessageW failed
    };
    // From any thread.
    CloseResult request_close();

    // NULL before creation and after WM_NCDESTROY.
    void* handle() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumenfeed::ui
