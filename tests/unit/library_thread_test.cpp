// Threads of the library's own: the body runs once on a new thread, which
// knows itself as one of ours, and everything the body captured is gone by
// the time the thread has ended, joined or detached.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "library_thread.h"

using lumenfeed::sys::LibraryThread;
using lumenfeed::sys::on_library_thread;

namespace {

// Sets the event when destroyed: the capture's end, seen from outside.
struct SignalOnDestroy {
    explicit SignalOnDestroy(HANDLE e) : event(e) {}
    SignalOnDestroy(const SignalOnDestroy&) = delete;
    ~SignalOnDestroy() { SetEvent(event); }
    HANDLE event;
};

}  // namespace

TEST(LibraryThread, RunsTheBodyOnAThreadOfOursAndDropsItsCapturesBeforeItEnds) {
    auto capture = std::make_shared<int>(7);
    std::weak_ptr<int> watch = capture;
    DWORD bodyThread = 0;
    bool bodyOnLibraryThread = false;
    LibraryThread thread = LibraryThread::start([capture = std::move(capture), &bodyThread, &bodyOnLibraryThread] {
        bodyThread = GetCurrentThreadId();
        bodyOnLibraryThread = on_library_thread() && *capture == 7;
    });
    ASSERT_TRUE(thread.joinable());
    EXPECT_FALSE(thread.is_current());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(bodyThread, 0u);
    EXPECT_NE(bodyThread, GetCurrentThreadId());
    EXPECT_TRUE(bodyOnLibraryThread);
    EXPECT_FALSE(on_library_thread());
}

TEST(LibraryThread, ABodyThatThrowsOrIsDetachedStillEndsAndDropsItsCaptures) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "returns");
        HANDLE dropped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(dropped, nullptr);
        {
            auto guard = std::make_shared<SignalOnDestroy>(dropped);
            LibraryThread thread = LibraryThread::start([guard = std::move(guard), throws] {
                if (throws) throw std::runtime_error("fault inside the body");
            });
            ASSERT_TRUE(thread.joinable());
            // Destroying the holder detaches: the thread ends on its own.
        }
        EXPECT_EQ(WaitForSingleObject(dropped, 5000), WAIT_OBJECT_0);
        CloseHandle(dropped);
    }
}

// The thread's end is the handle's signal: is_current answers true only on
// the thread itself.
TEST(LibraryThread, KnowsItselfFromInside) {
    std::atomic<LibraryThread*> holder{nullptr};
    std::atomic<int> answer{-1};
    LibraryThread thread = LibraryThread::start([&] {
        while (!holder.load()) Sleep(1);
        answer = holder.load()->is_current() ? 1 : 0;
    });
    holder = &thread;
    thread.join();
    EXPECT_EQ(answer.load(), 1);
}
