// The DS main thread: turns provider signals and scan-window commands into at
// most one scan or cancel callback per main loop.
#include <windows.h>

#include <chrono>

#include "external_provider.h"
#include "main_loop.h"
#include "scan_window.h"
#include "sys.h"

namespace lumenfeed {

namespace {

using namespace std::chrono_literals;

const log::Value kSendError = log::Value::raw("SendError(..)");

// The zero timeout makes this a poll that never blocks. A successful wait also takes one count
// from the semaphore, so a signal is used up by the check that sees it; a failed wait reads as not
// signalled.
bool signalled(void* semaphore) { return WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0; }

std::string exit_status_text(DWORD code) { return "ExitStatus(ExitStatus(" + std::to_string(code) + "))"; }

// I2: watch the provider; true when watching should stop.
bool watch_provider(ProviderProcess& provider, std::string& processing_info_text) {
    // The wait comes before the exit code is read because GetExitCodeProcess also succeeds for a
    // running process, giving STILL_ACTIVE (259), which would look like a failed run.
    DWORD wait = WaitForSingleObject(provider.process(), 0);
    if (wait == WAIT_TIMEOUT) return false;
    DWORD code = 0;
    if (wait == WAIT_OBJECT_0 && GetExitCodeProcess(provider.process(), &code)) {
        if (code == 0) {
            LF_INFO(log::kTargetDataSource, "External provider executable finished successfully");
            processing_info_text = "External provider executable finished successfully";
        } else {
            std::string status = exit_status_text(code);
            LF_ERROR(log::kTargetDataSource, "External provider executable finished with error",
                     {"status", log::Value::raw(status)});
            processing_info_text = "External provider executable finished with error: " + status;
        }
        return true;
    }
    // Reached when either the wait or GetExitCodeProcess failed. The error code is fetched first,
    // before logging can make calls that overwrite it.
    std::string error = sys::os_error_text(sys::last_error());
    LF_ERROR(log::kTargetDataSource, "Failed to check external provider process status", {"e", error});
    processing_info_text = "Failed to check external provider process status: " + error;
    return true;
}

}  // namespace

void call_cancel_callback(CallbacksRef& callbacks) {
    // The reference is emptied before cancel() runs, so a request handled later finds nothing to
    // call. This is what keeps a main loop to one callback.
    CallbacksRef taken = std::move(callbacks);
    callbacks.reset();
    if (!taken) {
        LF_DEBUG(log::kTargetDataSource, "No callbacks available to call cancel");
        return;
    }
    getCallbacks(taken).cancel();
    releaseCallbacks(taken);
}

Status ds_main_thread(const config::TwainConfig& config, Sender<Command>& inbox, Receiver<Command>& receiver,
                      CallbacksRef& callbacks) {
    // S1
    auto created = ExternalProviderEvents::create(config);
    if (!created) {
        LF_ERROR(log::kTargetDataSource, "Failed to create external provider events instance",
                 {"e", created.error().message});
        call_cancel_callback(callbacks);
        return Error("Failed to create external provider events instance");
    }
    ExternalProviderEvents events = std::move(created.value());

    // S2
    ScanWindow window = ScanWindow::open(inbox);

    // S3
    auto [started, text] = run_external_provider(config.external_provider_exe_path);
    std::optional<ProviderProcess> provider = std::move(started);
    std::string processing_info_text = text;
    if (provider) processing_info_text += ". Waiting for semaphore events...";

    // S4
    std::string shown_info_text;
    auto shown_at = std::chrono::steady_clock::now();

    for (;;) {
        auto received = receiver.recv_timeout(100ms);
        if (received) {
            Command command = received.value();
            if (command == Command::Scan) {
                LF_DEBUG(log::kTargetDataSource, "Received scan command");
                CallbacksRef taken = std::move(callbacks);
                callbacks.reset();
                if (taken) {
                    getCallbacks(taken).scan();
                    releaseCallbacks(taken);
                } else {
                    LF_DEBUG(log::kTargetDataSource, "No callbacks available to call scan");
                }
                window.close();
            } else if (command == Command::Cancel || command == Command::ScanWindowClosed) {
                LF_DEBUG(log::kTargetDataSource, command == Command::Cancel ? "Received cancel command"
                                                                            : "Received scan window closed command");
                window.close();
                call_cancel_callback(callbacks);
            } else {
                LF_DEBUG(log::kTargetDataSource, "Received close command, exiting DS main thread");
                window.close();
                break;
            }
            continue;
        }
        if (received.error() == RecvError::Disconnected) {
            LF_ERROR(log::kTargetDataSource, "DS main thread: inbox disconnected, exiting");
            break;
        }

        // I1: file-ready first; stop only when file-ready was not signalled.
        if (signalled(events.file_ready())) {
            LF_DEBUG(log::kTargetDataSource, "File ready event received");
            if (!inbox.send(Command::Scan))
                LF_ERROR(log::kTargetDataSource, "Failed to send scan command", {"e", kSendError});
        } else if (signalled(events.stop())) {
            LF_DEBUG(log::kTargetDataSource, "Stop event received");
            if (!inbox.send(Command::Cancel))
                LF_ERROR(log::kTargetDataSource, "Failed to send cancel command", {"e", kSendError});
        }

        // I2
        if (provider && watch_provider(*provider, processing_info_text)) provider.reset();

        // I3: push each new text on every idle turn of its first second.
        if (window.has_window()) {
            auto now = std::chrono::steady_clock::now();
            if (processing_info_text != shown_info_text) {
                window.set_processing_info_text(processing_info_text);
                shown_at = now;
                shown_info_text = processing_info_text;
            } else if (now < shown_at || now - shown_at < 1s) {
                window.set_processing_info_text(processing_info_text);
            }
        }
    }

    // E1..E7
    LF_INFO(log::kTargetDataSource, "DS main thread exiting");
    shown_info_text.clear();
    processing_info_text.clear();
    provider.reset();  // closes the handles; the provider keeps running
    // E4: after Close the holder is already empty; after a lost inbox this
    // closes the window still held and waits for its thread, before the
    // semaphores go.
    if (window.has_window()) window.close();
    events.release();
    callbacks.reset();
    return ok();
}

void ds_main_thread_main(config::TwainConfig config, Sender<Command> inbox, Receiver<Command> receiver,
                         CallbacksRef callbacks, std::shared_ptr<ThreadOutcome> outcome) {
    try {
        Status result = ds_main_thread(config, inbox, receiver, callbacks);
        // A returned error is only logged and leaves the outcome untouched; abnormal is set for
        // exceptions alone.
        if (!result) LF_ERROR(log::kTargetDataSource, "Error in DS main thread", {"e", result.error().message});
    } catch (...) {
        // Contained so the thread stays joinable; the join reports it.
        outcome->abnormal = true;
    }
}

}  // namespace lumenfeed
