// An unbounded multi-producer, single-consumer channel: the DS main thread's
// inbox. Sends never wait, so a sender (the scan-window thread, the host
// thread) can never block against the receiving thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace lumenfeed {

enum class RecvError {
    Timeout,       // nothing arrived in time; senders remain
    Disconnected,  // every sending end is gone and nothing is queued
};

// A received value or the reason there is none.
template <class T>
class RecvResult {
public:
    RecvResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    RecvResult(RecvError error) : v_(std::in_place_index<1>, error) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    RecvError error() const { return std::get<1>(v_); }

private:
    std::variant<T, RecvError> v_;
};

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;  // a value was queued or the last sender left
    std::deque<T> queue;              // guarded by mutex
    std::size_t senders = 0;          // guarded by mutex
    bool receiver_alive = true;       // guarded by mutex
};

}  // namespace detail

template <class T>
class Receiver;

// A sending end. Every copy is a sending end of its own; the channel counts as
// disconnected for the receiver once the last one is gone.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { drop(); }

    // Queues the value without waiting. False only when the receiving end is
    // gone (or this end was moved from); the value is then discarded.
    [[nodiscard]] bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->arrived.notify_one();
        return true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    void drop() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->arrived.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Dropping it makes every later send fail and discards
// what is still queued.
template <class T>
class Receiver {
public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The oldest queued value, waiting up to `timeout` for one. Values sent
    // before the last sender left are still delivered before Disconnected.
    template <class Rep, class Period>
    RecvResult<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return RecvError::Disconnected;
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return state_->senders == 0 ? RecvError::Disconnected : RecvError::Timeout;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void drop() {
        if (!state_) return;
        std::deque<T> left;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            left.swap(state_->queue);
        }
        // `left` is destroyed outside the lock: a value's destructor may send.
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel: its first sending end and its only receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace lumenfeed
