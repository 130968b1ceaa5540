/*
 * Exercises a channel with many sending ends and one receiving end: order, time-outs,
 * disconnection and use across threads. Receives with 0ms look at the queue without waiting, while
 * those with a long time-out measure the time spent, to prove that something woke them early. An
 * end is dropped in mid-test by moving it into a local of an inner block, because the structured
 * binding itself lives until the test returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "channel.h"
#include "command.h"

using lumenfeed::Command;
using lumenfeed::make_channel;
using lumenfeed::RecvError;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
RecvError error_of(const lumenfeed::RecvResult<T>& got) {
    // EXPECT_FALSE records a failure but goes on, so the next line must not call error() on a
    // result that holds a value; it hands back Timeout as a filler then.
    EXPECT_FALSE(got.has_value());
    return got.has_value() ? RecvError::Timeout : got.error();
}

}  // namespace

TEST(Channel, DeliversInTheOrderSent) {
    auto [tx, rx] = make_channel<Command>();
    auto tx2 = tx;
    const Command sent[] = {Command::Scan, Command::Cancel, Command::ScanWindowClosed, Command::Scan, Command::Close};
    // Odd indexes go through the copy: Cancel (1) and the second Scan (3) leave by tx2, the rest
    // by tx, so the order must hold across both ends.
    for (std::size_t i = 0; i < std::size(sent); ++i) ASSERT_TRUE((i % 2 ? tx2 : tx).send(sent[i]));
    for (Command want : sent) {
        auto got = rx.recv_timeout(0ms);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want) << lumenfeed::command_name(want);
    }
    EXPECT_EQ(error_of(rx.recv_timeout(0ms)), RecvError::Timeout);
}

TEST(Channel, EmptyReceiveTimesOutAfterWaiting) {
    // tx must stay in scope though nothing is sent: with no sender left the receive would report
    // Disconnected instead of Timeout.
    auto [tx, rx] = make_channel<int>();
    const auto start = Clock::now();
    EXPECT_EQ(error_of(rx.recv_timeout(100ms)), RecvError::Timeout);
    // Wine's timers are coarse; only check that it really waited.
    EXPECT_GE(Clock::now() - start, 80ms);
}

TEST(Channel, WaitingReceiveWakesForASendFromAnotherThread) {
    auto [tx, rx] = make_channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(tx.send(7));
    });
    const auto start = Clock::now();
    auto got = rx.recv_timeout(10s);
    const auto waited = Clock::now() - start;
    // Joined before the first ASSERT, since a failed ASSERT returns at once and destroying a
    // thread that is still joinable ends the whole process.
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
    // The limit lies between the send at about 50ms and the time-out at 10s: a slow machine
    // passes, a receive that slept to its deadline does not.
    EXPECT_LT(waited, 5s);
}

TEST(Channel, SendFailsOnEveryEndOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    auto copy = tx;
    ASSERT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
    EXPECT_FALSE(copy.send(3));
    // Copying an end after the receiver has left must not yield one that works again.
    auto late_copy = copy;
    EXPECT_FALSE(late_copy.send(4));
}

TEST(Channel, DroppingTheReceiverReleasesQueuedValues) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(5);
    ASSERT_TRUE(tx.send(value));
    { auto gone = std::move(rx); }
    // The one count left is the test's own; a value still queued would make it 2. Both tx and the
    // channel's state outlive the receiver here, so the receiver's departure must clear the queue.
    EXPECT_EQ(value.use_count(), 1);
}

// Each copy is a sending end: the receiver sees the channel disconnected only
// when all of them are gone, and only after what they sent has been taken.
TEST(Channel, DisconnectsAfterTheLastSenderAndDrainsFirst) {
    auto [tx, rx] = make_channel<int>();
    // Held by pointer so that reset() can end this sender at a chosen moment.
    auto copy = std::make_unique<lumenfeed::Sender<int>>(tx);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(copy->send(2));
    { auto gone = std::move(tx); }
    for (int want : {1, 2}) {
        auto got = rx.recv_timeout(0ms);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(error_of(rx.recv_timeout(0ms)), RecvError::Timeout) << "a copy still lives";

    ASSERT_TRUE(copy->send(3));
    copy.reset();
    auto last = rx.recv_timeout(0ms);
    ASSERT_TRUE(last.has_value()) << "queued before the last sender left";
    EXPECT_EQ(*last, 3);
    const auto start = Clock::now();
    // An empty queue has two outcomes: Timeout while a sender lives, as above, and Disconnected
    // now that none does.
    EXPECT_EQ(error_of(rx.recv_timeout(10s)), RecvError::Disconnected);
    EXPECT_LT(Clock::now() - start, 1s) << "disconnection must not wait for the time-out";
}

TEST(Channel, MovedFromSenderIsNotASendingEnd) {
    auto [tx, rx] = make_channel<int>();
    auto moved = std::move(tx);
    EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): the moved-from end is inert
    EXPECT_EQ(error_of(rx.recv_timeout(0ms)), RecvError::Timeout);
    { auto gone = std::move(moved); }
    // tx is still in scope here, so Disconnected shows that a moved-from end is not counted.
    EXPECT_EQ(error_of(rx.recv_timeout(0ms)), RecvError::Disconnected);
}

TEST(Channel, WaitingReceiveWakesWhenTheLastSenderLeaves) {
    auto [tx, rx] = make_channel<int>();
    // The lambda must be mutable: a const capture could only be copied into gone, not moved.
    std::thread leaver([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        auto gone = std::move(tx);
    });
    const auto start = Clock::now();
    EXPECT_EQ(error_of(rx.recv_timeout(10s)), RecvError::Disconnected);
    EXPECT_LT(Clock::now() - start, 5s);
    leaver.join();
}

TEST(Channel, SendersOnSeveralThreadsDeliverEverythingInTheirOwnOrder) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 2000;
    struct Item {
        int sender;
        int seq;
    };
    auto [tx, rx] = make_channel<Item>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each closure gets its copy here, on the main thread, before tx is dropped below, so the
        // channel cannot disconnect while some threads have yet to start.
        threads.emplace_back([t, end = tx]() mutable {
            for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(end.send({t, i}));
        });
    }
    { auto gone = std::move(tx); }

    // next[s] is the sequence number due from sender s. Senders may interleave freely, but a lost,
    // doubled or swapped item of one sender breaks its own count.
    std::vector<int> next(kThreads, 0);
    int received = 0;
    for (;;) {
        auto got = rx.recv_timeout(10s);
        if (!got) {
            EXPECT_EQ(got.error(), RecvError::Disconnected);
            break;
        }
        const Item item = *got;
        ASSERT_GE(item.sender, 0);
        ASSERT_LT(item.sender, kThreads);
        ASSERT_EQ(item.seq, next[item.sender]) << "sender " << item.sender;
        ++next[item.sender];
        ++received;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(received, kThreads * kPerThread);
}
