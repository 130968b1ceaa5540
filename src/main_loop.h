// A main loop: the DS main thread and its Command inbox, started when the
// host enables the source with its user interface and stopped at MSG_CLOSEDS.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "channel.h"
#include "command.h"
#include "config.h"
#include "library_thread.h"
#include "log.h"
#include "services.h"

namespace lumenfeed {

struct DataSource;

// Set by the DS main thread when a fault ended its work; read at the join.
struct ThreadOutcome {
    std::atomic<bool> abnormal{false};
};

struct MainLoop {
    Sender<Command> inbox;
    sys::LibraryThread thread;
    std::shared_ptr<ThreadOutcome> outcome;
    // The DS main thread holds the only reference once the enabling returns;
    // it expires when the thread has used the callbacks or has ended.
    std::weak_ptr<RSTwainCallbacks> callbacks;
};

// Under the DATA_SOURCE lock. Takes over the callbacks reference.
OpenWindowOutcome start_main_loop(DataSource& data, CallbacksRef callbacks);

// With no lock held: sends Close, joins the thread, logs, releases the logger
// handle (which only flushes the log). may_wait is false when the calling
// thread holds engineMutex (a close from inside a notification): the thread
// is then not waited for and ends on its own, as it also does when the close
// arrives on the DS main thread itself.
void shutdown_main_loop(std::unique_ptr<MainLoop> loop, std::optional<log::LoggerHandle> logger,
                        bool may_wait = true);

// The DS main thread's entry and work.
void ds_main_thread_main(config::TwainConfig config, Sender<Command> inbox, Receiver<Command> receiver,
                         CallbacksRef callbacks, std::shared_ptr<ThreadOutcome> outcome);
Status ds_main_thread(const config::TwainConfig& config, Sender<Command>& inbox, Receiver<Command>& receiver,
                      CallbacksRef& callbacks);
void call_cancel_callback(CallbacksRef& callbacks);

}  // namespace lumenfeed
