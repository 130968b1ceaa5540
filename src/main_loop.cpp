#include "main_loop.h"

#include "data_source.h"

namespace lumenfeed {

OpenWindowOutcome start_main_loop(DataSource& data, CallbacksRef callbacks) {
    if (data.main_loop) {
        LF_WARN(log::kTargetDataSource, "Main loop is already running, skipping start");
        releaseCallbacks(callbacks);
        // Left alone either way; the engine refuses an enabling that no scan
        // or cancel could ever answer.
        return data.main_loop->callbacks.expired() ? OpenWindowOutcome::LoopSpent : OpenWindowOutcome::LoopWaiting;
    }
    std::weak_ptr<RSTwainCallbacks> watched = callbacks;
    config::TwainConfig config = data.config;
    auto [sender, receiver] = make_channel<Command>();
    Sender<Command> thread_inbox = sender;
    auto outcome = std::make_shared<ThreadOutcome>();
    sys::LibraryThread thread = sys::LibraryThread::start(
        [config = std::move(config), inbox = std::move(thread_inbox), receiver = std::move(receiver),
         callbacks = std::move(callbacks), outcome]() mutable {
            ds_main_thread_main(std::move(config), std::move(inbox), std::move(receiver), std::move(callbacks),
                                std::move(outcome));
        });
    // The system refused the thread: everything moved into it is gone with
    // the failed start, and no main loop is recorded.
    if (!thread.joinable()) return OpenWindowOutcome::NotStarted;
    LF_INFO(log::kTargetDataSource, "Main loop started successfully");
    data.main_loop = std::make_unique<MainLoop>(
        MainLoop{std::move(sender), std::move(thread), std::move(outcome), std::move(watched)});
    return OpenWindowOutcome::Started;
}

void shutdown_main_loop(std::unique_ptr<MainLoop> loop, std::optional<log::LoggerHandle> logger, bool may_wait) {
    if (!loop) {
        LF_ERROR(log::kTargetDataSource, "Main loop is already shut down");
    } else if (loop->thread.is_current() || !may_wait) {
        // Sent from inside a notification, on the DS main thread itself or on
        // a host thread that holds engineMutex, which the DS main thread may
        // be waiting for: neither can wait for the thread. Close is queued;
        // the thread ends on its own once the callbacks return and drops its
        // own reference to the library then.
        if (!loop->inbox.send(Command::Close))
            LF_ERROR(log::kTargetDataSource, "Failed to send close command to DS main thread",
                     {"e", log::Value::raw("SendError(..)")});
        loop->thread.detach();
        LF_DEBUG(log::kTargetDataSource,
                 "Close requested from inside a notification; the DS main thread ends on its own");
    } else {
        if (!loop->inbox.send(Command::Close))
            LF_ERROR(log::kTargetDataSource, "Failed to send close command to DS main thread",
                     {"e", log::Value::raw("SendError(..)")});
        loop->thread.join();
        if (loop->outcome && loop->outcome->abnormal)
            LF_ERROR(log::kTargetDataSource, "Failed to join DS main thread", {"e", log::Value::raw("Any { .. }")});
        else
            LF_INFO(log::kTargetDataSource, "Main loop shut down successfully");
    }
    loop.reset();
    if (logger) logger->release();
}

}  // namespace lumenfeed

OpenWindowOutcome rs_open_window(CallbacksRef callbacks) {
    using namespace lumenfeed;
    LF_DEBUG(log::kTargetLib, "rs_open_window called");
    DataSourceCell* cell = data_source();
    if (!cell) {
        releaseCallbacks(callbacks);
        return OpenWindowOutcome::NotStarted;
    }
    auto guard = cell->lock();
    if (!guard) {
        releaseCallbacks(callbacks);
        return OpenWindowOutcome::NotStarted;
    }
    return start_main_loop(*guard.value(), std::move(callbacks));
}
