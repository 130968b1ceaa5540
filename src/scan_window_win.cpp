#include "scan_window.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "data_source.h"
#include "log.h"
#include "sys.h"

namespace lumenfeed {

namespace {

constexpr std::string_view kTarget = log::kTargetScanWindow;

constexpr std::uint32_t kShownStyle = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN | WS_VISIBLE;
constexpr std::uint32_t kHiddenStyle = WS_MINIMIZE;
constexpr std::uint32_t kControlStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP;
constexpr std::uint32_t kButtonStyle = BS_PUSHBUTTON | kControlStyle;
constexpr std::uint32_t kInfoBoxStyle =
    ES_MULTILINE | ES_AUTOVSCROLL | ES_NOHIDESEL | ES_READONLY | ES_WANTRETURN | kControlStyle;
// 0x00C00000 + 0x00080000 + 0x02000000 + 0x10000000 = 0x12C80000, so a changed flag stops the
// build.
static_assert(kShownStyle == 0x12C80000 && kHiddenStyle == 0x20000000);
// Only the low half is checked, where the edit control's own styles live: 0x4 + 0x40 + 0x100 +
// 0x800 + 0x1000 = 0x1944.
static_assert((kInfoBoxStyle & 0xFFFF) == 0x1944);

constexpr const wchar_t* kClassName = L"LumenfeedScanWindow";

// The class is registered with the host executable's module handle, which
// every copy of the library in the process shares, so each copy (a library
// file in another folder) names its class after a digest of its own path.
const std::wstring& class_name() {
    static const std::wstring name = [] {
        std::wstring text = kClassName;
        if (auto path = currently_executing()) text += L"." + sys::widen(path_digest(*path, 16));
        return text;
    }();
    return name;
}

// Built at the first call, so it is usable whatever the order in which static objects are
// initialised. No lock guards it.
std::function<DataSourceCell*()>& data_source_lookup() {
    static std::function<DataSourceCell*()> lookup;
    return lookup;
}

// An empty lookup means the real data source, so setting an empty function undoes an earlier
// replacement.
DataSourceCell* find_data_source() {
    auto& lookup = data_source_lookup();
    return lookup ? lookup() : data_source();
}

}  // namespace

// Tells close() that the thread function is done. std::thread has no join with a timeout, so the
// wait between two close requests needs this separate signal.
struct ScanWindowThreadEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;  // guarded by mutex
    bool abnormal = false;  // guarded by mutex

    // Both flags change under one lock, so whoever sees finished also sees the matching abnormal.
    // The lock is released before the notification so that a woken waiter need not block on it.
    void finish(bool by_fault) {
        {
            std::lock_guard lock(mutex);
            finished = true;
            abnormal = by_fault;
        }
        ended.notify_all();
    }

    // Returns true at once when the thread has already finished, and false only when the time runs
    // out first; the predicate absorbs spurious wake-ups.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return ended.wait_for(lock, timeout, [&] { return finished; });
    }

    bool ended_abnormally() {
        std::lock_guard lock(mutex);
        return abnormal;
    }
};

namespace {

// The thread function proper: whatever escapes the body is caught here, so
// the thread always ends and can always be joined.
void run_window_thread(std::shared_ptr<ui::Window> window, ui::ShowCommand show,
                       std::shared_ptr<ScanWindowThreadEnd> end) {
    bool fault = false;
    try {
        // The thread's reference to the window is moved into the call and is gone before finish()
        // signals the end.
        scan_window_thread_main(std::move(window), show);
    } catch (...) {
        fault = true;
    }
    end->finish(fault);
}

}  // namespace

void set_scan_window_data_source_for_tests(std::function<DataSourceCell*()> lookup) {
    data_source_lookup() = std::move(lookup);
}

// A refused send is logged and the command dropped; the handlers calling this have nobody to
// return an error to.
void send_command(Sender<Command>& inbox, Command command) {
    auto name = log::Value::raw(command_name(command));
    if (inbox.send(command))
        LF_INFO(kTarget, "Command sent successfully", {"command", name});
    else
        LF_ERROR(kTarget, "Failed to send command", {"e", log::Value::raw("SendError(..)")}, {"command", name});
}

void handle_scan_clicked(Sender<Command>& inbox) {
    LF_INFO(kTarget, "Scan button clicked");
    send_command(inbox, Command::Scan);
}

void handle_cancel_clicked(Sender<Command>& inbox) {
    LF_INFO(kTarget, "Cancel button clicked");
    send_command(inbox, Command::Cancel);
}

// Runs on WM_DESTROY, so the command follows a close by the user as well as one asked for by
// close(). A window that was never created sends none.
void handle_window_destroyed(Sender<Command>& inbox) {
    LF_INFO(kTarget, "Window destroyed, sending ScanWindowClosed command");
    send_command(inbox, Command::ScanWindowClosed);
}

void scan_window_thread_main(std::shared_ptr<ui::Window> window, ui::ShowCommand show) {
    LF_DEBUG(kTarget, "Scan window thread started");
    // The window is not run when the preparation fails; either error ends up in the one log line
    // below.
    Status ran = ui::prepare_process();
    if (ran) ran = window->run(show);
    if (!ran) LF_ERROR(kTarget, "Scan window main loop failed", {"e", ran.error().message});
    LF_DEBUG(kTarget, "Scan window thread finished");
}

ScanWindow ScanWindow::open(Sender<Command> inbox) {
    // Two short holds of the DATA_SOURCE lock, never across anything else:
    // the first decides the show command, the second the title and style.
    bool show = true;
    DataSourceCell* cell = find_data_source();
    if (cell) {
        auto guard = cell->lock();
        if (guard) show = guard.value()->config.show_sdk_window;
    }
    std::string title = "Unknown";
    bool shown_style = true;
    if (cell) {
        auto guard = cell->read();
        if (guard) {
            title = guard.value()->config.product_name;
            shown_style = guard.value()->config.show_sdk_window;
        }
    }

    ui::WindowDesc desc;
    desc.class_name = class_name();
    desc.title = sys::widen(title);
    desc.client_width = ui::scale(320);
    desc.client_height = ui::scale(200);
    desc.style = shown_style ? kShownStyle : kHiddenStyle;
    desc.ex_style = WS_EX_LEFT;
    auto window = std::make_shared<ui::Window>(std::move(desc));

    auto control = [](ui::ControlDesc::Kind kind, const wchar_t* text, int x, int y, int width, int height,
                      std::uint32_t style, std::uint32_t ex_style) {
        return ui::ControlDesc{kind, text, ui::scale(x), ui::scale(y), ui::scale(width), ui::scale(height), style,
                               ex_style};
    };
    using Kind = ui::ControlDesc::Kind;
    auto scan = window->add_control(control(Kind::Button, L"&Scan", 5, 5, 80, 30, kButtonStyle, 0));
    auto cancel = window->add_control(control(Kind::Button, L"&Cancel", 5, 40, 80, 30, kButtonStyle, 0));
    auto info_edit = window->add_control(control(Kind::Edit, L"", 5, 80, 310, 115, kInfoBoxStyle, WS_EX_CLIENTEDGE));

    // Each handler owns a sending end of its own; the window layer drops them
    // after the window's destruction.
    window->on_command(*scan, BN_CLICKED, [sender = inbox]() mutable { handle_scan_clicked(sender); });
    window->on_command(*cancel, BN_CLICKED, [sender = inbox]() mutable { handle_cancel_clicked(sender); });
    window->on_message(WM_DESTROY, [sender = inbox]() mutable { handle_window_destroyed(sender); });

    ScanWindow holder;
    holder.window_ = window;
    holder.info_edit_ = std::move(info_edit);
    holder.thread_end_ = std::make_shared<ScanWindowThreadEnd>();
    holder.thread_ = sys::LibraryThread::start(
        [window = std::move(window), show = show ? ui::ShowCommand::Show : ui::ShowCommand::Hide,
         end = holder.thread_end_]() mutable { run_window_thread(std::move(window), show, std::move(end)); });
    // No thread: the holder stays filled, its texts fail to arrive and
    // close() has nothing to wait for.
    if (!holder.thread_.joinable()) holder.thread_end_->finish(false);
    return holder;
}

// Blocks until the window's thread has ended, so it must not be called from one of the window's
// handlers: that thread would be joining itself.
void ScanWindow::close() {
    // The contents move to a local first, so this object no longer holds the window while the join
    // waits.
    ScanWindow taken = std::move(*this);
    if (!taken.window_) {
        LF_DEBUG(kTarget, "No scan window to close");
        return;
    }
    LF_DEBUG(kTarget, "Closing scan window");
    // A window not created yet is told to give up; one the user destroyed
    // already gets nothing.
    auto result = taken.window_->request_close();
    if (taken.thread_.joinable()) {
        // A full queue can refuse WM_CLOSE while the window exists: ask again
        // until the thread has ended, rather than wait for nothing.
        while (result == ui::Window::CloseResult::PostFailed &&
               !taken.thread_end_->wait_for(std::chrono::milliseconds(50)))
            result = taken.window_->request_close();
        taken.thread_.join();
        // Read after the join, when the flag can no longer change.
        if (taken.thread_end_->ended_abnormally())
            LF_ERROR(kTarget, "Failed to join scan window thread", {"e", log::Value::raw("Any { .. }")});
    }
    // Leaves the local empty before its destructor calls close_if_filled().
    taken.window_.reset();
    taken.info_edit_.reset();
    taken.thread_end_.reset();
}

// A text that arrives before the control exists, or after it is gone, is logged as failed and not
// kept for later.
void ScanWindow::set_processing_info_text(std::string_view text) {
    if (!info_edit_) return;
    Status set = info_edit_->set_text(sys::widen(text));
    if (!set) LF_ERROR(kTarget, "Failed to set processing info text", {"e", set.error().message});
}

// The window held so far is dealt with first, since assigning to a std::thread that is still
// joinable terminates the process. The self-check keeps an object from closing the very window it
// is to keep.
ScanWindow& ScanWindow::operator=(ScanWindow&& other) noexcept {
    if (this != &other) {
        close_if_filled();
        window_ = std::move(other.window_);
        info_edit_ = std::move(other.info_edit_);
        thread_ = std::move(other.thread_);
        thread_end_ = std::move(other.thread_end_);
    }
    return *this;
}

// The same holds for destroying a joinable std::thread, so this comes before the members go.
ScanWindow::~ScanWindow() { close_if_filled(); }

}  // namespace lumenfeed
