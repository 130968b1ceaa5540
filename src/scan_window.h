// The data source's own small window while the host has enabled it with user
// interface: "&Scan", "&Cancel" and a read-only processing-information box.
// It runs on a thread of its own; its buttons and its destruction only send
// one Command each into the DS main thread's inbox.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "channel.h"
#include "command.h"
#include "library_thread.h"
#include "window.h"

namespace lumenfeed {

class DataSourceCell;

// How a window thread ended, for the join in ScanWindow::close.
struct ScanWindowThreadEnd;

// The DS main thread's holder of the open window: empty, or the window, its
// box and the window thread. Used on the DS main thread only.
class ScanWindow {
public:
    ScanWindow() = default;
    ScanWindow(ScanWindow&&) noexcept = default;
    ScanWindow& operator=(ScanWindow&& other) noexcept;
    ~ScanWindow();

    // Describes the window from DATA_SOURCE's configuration (title and
    // shown or hidden) and starts its thread. Always returns a filled holder;
    // the window itself appears shortly after, on its thread.
    static ScanWindow open(Sender<Command> inbox);

    // Empties the holder; when it held a window, asks it to close (also when
    // the thread has not created it yet) and returns once the thread ended.
    void close();

    // Replaces the whole text of the box; failures only reach the log.
    void set_processing_info_text(std::string_view text);

    bool has_window() const { return window_ != nullptr; }

private:
    void close_if_filled() {
        if (window_) close();
    }

    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::Control> info_edit_;
    sys::LibraryThread thread_;
    std::shared_ptr<ScanWindowThreadEnd> thread_end_;
};

// Sends and logs the outcome. Called on the window thread by the handlers.
void send_command(Sender<Command>& inbox, Command command);

void handle_scan_clicked(Sender<Command>& inbox);
void handle_cancel_clicked(Sender<Command>& inbox);
void handle_window_destroyed(Sender<Command>& inbox);

// The window thread's body.
void scan_window_thread_main(std::shared_ptr<ui::Window> window, ui::ShowCommand show);

// Test seam: where ScanWindow::open finds DATA_SOURCE; an empty function
// restores data_source(). Not for use while a window opens.
void set_scan_window_data_source_for_tests(std::function<DataSourceCell*()> lookup);

}  // namespace lumenfeed
