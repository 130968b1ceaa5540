/*
 * Runs one top-level window with its child controls on the thread that calls Window::run().
 * Controls and handlers are recorded in Impl beforehand; run() then registers the class and
 * creates the window, and WM_CREATE builds the controls. Messages reach Impl::handle() through
 * proc(), and an exception thrown there is kept in fault until run() can raise it outside the
 * system's frames. Other threads work through request_close() and Control::set_text(), which rely
 * on atomic handles that are cleared at WM_NCDESTROY.
 */
#include "window.h"

#include <windows.h>
#include <commctrl.h>
#include <versionhelpers.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "sys.h"

namespace lumenfeed::ui {

namespace {

// IsDialogMessageW turns Enter and Escape into WM_COMMAND with IDOK and
// IDCANCEL; our controls stay clear of those identifiers.
constexpr int kFirstControlId = 1000;

// Deletes its font once, hence no copying. WM_SETFONT does not hand the font over to a control, so
// it has to stay alive as long as the controls do.
class FontOwner {
public:
    FontOwner() = default;
    FontOwner(const FontOwner&) = delete;
    FontOwner& operator=(const FontOwner&) = delete;
    ~FontOwner() { reset(); }
    HFONT get() const { return font_; }
    void reset(HFONT font = nullptr) {
        if (font_) DeleteObject(font_);
        font_ = font;
    }

private:
    HFONT font_ = nullptr;
};

HFONT create_message_font() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    // On failure the caller gets no font and the controls keep the system's default one.
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return nullptr;
    return CreateFontIndirectW(&metrics.lfMessageFont);
}

// Window classes registered by this library, counted per name. The window
// procedure lives in this library, so the class must not outlive the last
// window: a later load at another address would otherwise find a class
// pointing at freed code.
class ClassRegistration {
public:
    static Expected<ClassRegistration> acquire(const std::wstring& name, HINSTANCE instance, WNDPROC proc) {
        // Held across the registration, so two threads opening the same class cannot both find a
        // count of zero.
        std::lock_guard lock(mutex());
        // Creates an entry of 0 for a new name; the failure path below erases it again.
        int& count = counts()[name];
        if (count == 0) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.style = CS_DBLCLKS;
            wc.lpfnWndProc = proc;
            wc.hInstance = instance;
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            // The system expects a colour index plus one here, so that index 0 is not mistaken for
            // a null brush.
            wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
            wc.lpszClassName = name.c_str();
            if (!RegisterClassExW(&wc)) {
                DWORD code = GetLastError();
                // Left behind by an earlier load whose last window is gone:
                // replace it so that the procedure is ours.
                if (code != ERROR_CLASS_ALREADY_EXISTS || !UnregisterClassW(name.c_str(), instance) ||
                    !RegisterClassExW(&wc)) {
                    counts().erase(name);
                    // Reports the code of the first attempt, even when it was the replacement that
                    // failed.
                    return sys::os_error(code);
                }
            }
        }
        // Counted only after success, so a failed acquire() leaves nothing to give back.
        ++count;
        return ClassRegistration(name, instance);
    }

    // The null instance marks the source as empty. Its destructor then does nothing, and the count
    // drops once per acquire().
    ClassRegistration(ClassRegistration&& other) noexcept
        : name_(std::move(other.name_)), instance_(std::exchange(other.instance_, nullptr)) {}
    ClassRegistration& operator=(ClassRegistration&&) = delete;
    ~ClassRegistration() {
        if (!instance_) return;
        std::lock_guard lock(mutex());
        int& count = counts()[name_];
        // Unregistering fails while a window of the class exists, so the owner must have destroyed
        // its window by now. The lock is still held, which keeps an acquire() from slipping in
        // between the count and the call.
        if (--count <= 0) {
            counts().erase(name_);
            UnregisterClassW(name_.c_str(), instance_);
        }
    }

private:
    ClassRegistration(std::wstring name, HINSTANCE instance) : name_(std::move(name)), instance_(instance) {}

    static std::mutex& mutex() {
        // Never deleted, so it stays usable while static objects are being destroyed.
        static std::mutex* m = new std::mutex;
        return *m;
    }
    static std::map<std::wstring, int>& counts() {
        static auto* c = new std::map<std::wstring, int>;
        return *c;
    }

    std::wstring name_;
    HINSTANCE instance_;
};

int screen_dpi() {
    static const int dpi = [] {
        HDC dc = GetDC(nullptr);
        int value = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
        if (dc) ReleaseDC(nullptr, dc);
        // 96 makes scale() return lengths unchanged when the screen cannot be asked.
        return value > 0 ? value : 96;
    }();
    return dpi;
}

}  // namespace

// At 120 dpi a length of 5 gives 6.25 and so 6, while 30 gives 37.5 and so 38.
int scale_for_dpi(int length, int dpi) { return MulDiv(length, dpi, 96); }

int scale(int length) { return scale_for_dpi(length, screen_dpi()); }

Status prepare_process() {
    // Only a declaration for the whole process; a host that chose its own DPI
    // mode may make it fail, which changes nothing for the window.
    if (IsWindowsVistaOrGreater()) SetProcessDPIAware();
    InitCommonControls();
    if (IsWindows8OrGreater()) {
        BOOL suppress = FALSE;
        if (!SetUserObjectInformationW(GetCurrentProcess(), UOI_TIMERPROC_EXCEPTION_SUPPRESSION, &suppress,
                                       sizeof suppress)) {
            DWORD code = GetLastError();
            // This code is let through and the setting stays as it was; another failure is
            // returned to the caller.
            if (code != ERROR_INVALID_PARAMETER) return sys::os_error(code);
        }
    }
    return ok();
}

Status Control::set_text(std::wstring_view text) const {
    // SetWindowTextW needs a terminating NUL, which a string_view does not promise.
    std::wstring terminated(text);
    // Called from another thread, this waits until the window's thread has handled the message, so
    // the caller must not hold anything that thread is waiting for. A null handle makes the call
    // fail, which covers a control that does not exist.
    if (SetWindowTextW(static_cast<HWND>(hwnd_.load()), terminated.c_str())) return ok();
    return sys::os_error(GetLastError());
}

// The description, the controls and the handler maps have no lock: they are filled before run()
// and belong to its thread from then on.
struct Window::Impl {
    WindowDesc desc;
    std::vector<std::shared_ptr<Control>> controls;
    std::map<UINT, Handler> message_handlers;
    // Keyed by control identifier and notification code, the two halves of WM_COMMAND's wparam.
    std::map<std::pair<int, WORD>, Handler> command_handlers;

    // Makes "was close requested?" plus the creation one step against
    // request_close(), so a request is never lost between the two.
    std::mutex creation;
    bool close_requested = false;  // guarded by creation
    // Set at WM_NCCREATE and cleared at WM_NCDESTROY, both on the window's thread; atomic because
    // other threads read it.
    std::atomic<HWND> hwnd{nullptr};

    // Used on the window's thread only.
    FontOwner font;
    HWND focused = nullptr;          // the control to give the focus back to
    std::exception_ptr fault;        // caught inside the window procedure
    std::optional<Error> create_error;

    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        Impl* impl = nullptr;
        if (message == WM_NCCREATE) {
            // The pointer that run() passed as the last argument of CreateWindowExW. It is stored
            // with the window so that later messages find it; those sent before this one, or after
            // WM_NCDESTROY, get the default treatment.
            impl = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
            impl->hwnd.store(hwnd);
        } else {
            impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        }
        if (!impl) return DefWindowProcW(hwnd, message, wparam, lparam);
        // No exception may cross the system's frames; it is raised again on
        // the loop's side.
        try {
            return impl->handle(hwnd, message, wparam, lparam);
        } catch (...) {
            // The first exception is kept; further ones are dropped until run() has raised it.
            if (!impl->fault) impl->fault = std::current_exception();
            // -1 makes CreateWindowExW destroy the window and return NULL. After a failed handler
            // for another message the default treatment still takes place.
            return message == WM_CREATE ? -1 : DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        // A registered handler runs before the window's own treatment and does not replace it, so
        // WM_DESTROY still takes its normal course.
        if (auto it = message_handlers.find(message); it != message_handlers.end()) it->second();
        switch (message) {
            case WM_CREATE:
                return create_controls(hwnd) ? 0 : -1;
            case WM_COMMAND:
                // Non-zero for a control's notification. Enter and Escape without a matching
                // button arrive with 0 and go to the default treatment.
                if (lparam != 0) {
                    // A click on the first control arrives with wparam 1000, which gives the key
                    // {1000, BN_CLICKED}, as BN_CLICKED is 0.
                    auto key = std::make_pair(static_cast<int>(LOWORD(wparam)), HIWORD(wparam));
                    if (auto it = command_handlers.find(key); it != command_handlers.end()) it->second();
                    return 0;
                }
                break;
            case WM_SETFOCUS:
                // Passes the focus on to the first control, so that the keyboard works without a
                // click.
                if (!controls.empty() && controls.front()->handle()) {
                    SetFocus(static_cast<HWND>(controls.front()->handle()));
                    return 0;
                }
                break;
            case WM_ACTIVATE:
                if (LOWORD(wparam) == WA_INACTIVE) {
                    HWND now = GetFocus();
                    // IsChild keeps out a focus that lies in some other window of this thread.
                    if (now && IsChild(hwnd, now)) focused = now;
                } else if (focused && IsChild(hwnd, focused)) {
                    SetFocus(focused);
                    // The default treatment would focus the window itself, and WM_SETFOCUS would
                    // then move the focus to the first control.
                    return 0;
                }
                break;
            case WM_NCDESTROY: {
                // The default treatment comes first, while the window's data is still in place.
                LRESULT result = DefWindowProcW(hwnd, message, wparam, lparam);
                SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                // From here on set_text() fails instead of reaching a dead handle.
                for (auto& control : controls) control->hwnd_.store(nullptr);
                this->hwnd.store(nullptr);
                focused = nullptr;
                // Releases what the handlers captured. A handler must therefore not destroy the
                // window directly: its own function object would go while it is still running.
                message_handlers.clear();
                command_handlers.clear();
                // Ends the loop in run().
                PostQuitMessage(0);
                return result;
            }
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    bool create_controls(HWND parent) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        for (auto& control : controls) {
            const ControlDesc& d = control->desc_;
            const wchar_t* kind = d.kind == ControlDesc::Kind::Button ? L"BUTTON" : L"EDIT";
            HWND child = CreateWindowExW(d.ex_style, kind, d.text.c_str(), d.style, d.x, d.y, d.width, d.height,
                                         parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(control->id_)),
                                         instance, nullptr);
            if (!child) {
                // Kept for run(), which prefers it to the less specific code left by the failed
                // window creation.
                create_error = sys::os_error(GetLastError());
                return false;
            }
            // Published before the font is set; other threads can write to the control from now
            // on.
            control->hwnd_.store(child);
            // Created with the first control and shared by the others.
            if (!font.get()) font.reset(create_message_font());
            if (font.get()) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
        }
        return true;
    }

    void rethrow_fault() {
        // Emptied before throwing, so the same exception is not raised twice.
        if (fault) std::rethrow_exception(std::exchange(fault, nullptr));
    }
};

Window::Window(WindowDesc desc) : impl_(std::make_unique<Impl>()) { impl_->desc = std::move(desc); }

Window::~Window() = default;

std::shared_ptr<Control> Window::add_control(ControlDesc desc) {
    // Identifiers follow the order of adding: 1000, 1001, 1002.
    int id = kFirstControlId + static_cast<int>(impl_->controls.size());
    // make_shared cannot reach the private constructor; Window can, as a friend.
    auto control = std::shared_ptr<Control>(new Control(id, std::move(desc)));
    impl_->controls.push_back(control);
    return control;
}

void Window::on_message(std::uint32_t message, Handler handler) {
    // A second handler for the same message replaces the first; on_command() does the same for its
    // key.
    impl_->message_handlers[message] = std::move(handler);
}

void Window::on_command(const Control& control, std::uint16_t notification, Handler handler) {
    impl_->command_handlers[{control.id(), notification}] = std::move(handler);
}

void* Window::handle() const { return impl_->hwnd.load(); }

// Waits while run() is creating the window, then finds either no window or a complete one. The
// lock is not recursive, so a handler that runs during the creation must not call this.
Window::CloseResult Window::request_close() {
    std::lock_guard lock(impl_->creation);
    impl_->close_requested = true;
    HWND hwnd = impl_->hwnd.load();
    if (!hwnd) return CloseResult::NoWindow;
    if (PostMessageW(hwnd, WM_CLOSE, 0, 0)) return CloseResult::Posted;
    // The window may have gone between the read and the post; the second read tells that from a
    // refused message.
    return impl_->hwnd.load() ? CloseResult::PostFailed : CloseResult::NoWindow;
}

Status Window::run(ShowCommand show) {
    Impl& impl = *impl_;
    std::optional<ClassRegistration> registration;
    // Whatever way run() ends: a window that still exists is destroyed (its
    // handlers run), then the class, the font and the handlers go.
    struct Cleanup {
        Impl& impl;
        std::optional<ClassRegistration>& registration;
        ~Cleanup() {
            // Only the creating thread may destroy a window, and this runs on it. It comes before
            // the class is released, as the class cannot go while its window exists.
            if (HWND hwnd = impl.hwnd.load()) DestroyWindow(hwnd);
            // Drops what a handler threw during the destruction, since a destructor must not
            // throw.
            impl.fault = nullptr;
            registration.reset();
            impl.font.reset();
            impl.message_handlers.clear();
            impl.command_handlers.clear();
        }
    } cleanup{impl, registration};

    HINSTANCE instance = GetModuleHandleW(nullptr);
    HWND hwnd = nullptr;
    {
        // Released before cleanup is destroyed, on the early returns too, so the handlers that run
        // there can call request_close().
        std::lock_guard lock(impl.creation);
        if (impl.close_requested) return ok();  // closed before it existed: nothing to show

        auto acquired = ClassRegistration::acquire(impl.desc.class_name, instance, &Impl::proc);
        if (!acquired) return acquired.error();
        registration.emplace(std::move(acquired.value()));

        const int width = impl.desc.client_width;
        const int height = impl.desc.client_height;
        RECT rect;
        // Centres the client area: on a 1920 by 1080 screen, 320 by 200 starts at 800, 440.
        // AdjustWindowRectEx then adds the frame around it.
        rect.left = GetSystemMetrics(SM_CXSCREEN) / 2 - width / 2;
        rect.top = GetSystemMetrics(SM_CYSCREEN) / 2 - height / 2;
        rect.right = rect.left + width;
        rect.bottom = rect.top + height;
        if (!AdjustWindowRectEx(&rect, impl.desc.style, FALSE, impl.desc.ex_style)) return sys::os_error(GetLastError());

        hwnd = CreateWindowExW(impl.desc.ex_style, impl.desc.class_name.c_str(), impl.desc.title.c_str(),
                               impl.desc.style, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                               nullptr, nullptr, instance, &impl);
        // Read at once, before another call can overwrite it.
        DWORD code = GetLastError();
        // Goes first because a handler's exception in WM_CREATE also yields a null window and
        // would otherwise pass for a system error.
        impl.rethrow_fault();
        if (!hwnd) {
            if (impl.create_error) return *std::exchange(impl.create_error, std::nullopt);
            return sys::os_error(code);
        }
    }
    ShowWindow(hwnd, show == ShowCommand::Show ? SW_SHOW : SW_HIDE);
    // ShowWindow and UpdateWindow call the window procedure directly, so a handler may have failed
    // before the loop starts.
    impl.rethrow_fault();
    UpdateWindow(hwnd);
    impl.rethrow_fault();

    MSG msg;
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // GetMessageW has three outcomes: -1 is an error and would count as true in a plain test.
        if (got == -1) return sys::os_error(GetLastError());
        if (got == 0) break;  // WM_QUIT, posted at WM_NCDESTROY
        // Read anew for each message, as the window may be gone while messages are still queued
        // ahead of WM_QUIT.
        HWND current = impl.hwnd.load();
        // Handles Tab, the arrow keys and the access keys marked with &. A message it has
        // processed must not be dispatched a second time.
        if (!current || !IsDialogMessageW(current, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        impl.rethrow_fault();
    }
    return ok();
}

}  // namespace lumenfeed::ui
