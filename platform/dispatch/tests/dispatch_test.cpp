#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::dispatch::SerialQueue;
using platform::dispatch::TimerSource;

// Waits (bounded) until `done` holds; the generous bound only guards against a hang.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return done();
}

TEST(SerialQueueTest, RunsTasksOneAtATimeInSubmissionOrderOffTheCaller) {
    SerialQueue queue("test.order");
    EXPECT_EQ(queue.label(), "test.order");
    std::vector<int> seen;  // touched only on the queue
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onWorker{true};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            if (!queue.isCurrent()) onWorker = false;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    EXPECT_FALSE(queue.isCurrent());
    queue.sync([] {});
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(onWorker);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(SerialQueueTest, ThrowingTaskIsCaughtAndLaterTasksStillRun) {
    SerialQueue queue("test.throw");
    std::atomic<int> ran{0};
    queue.async([] { throw std::runtime_error("task failed"); });
    queue.async([] { throw 42; });
    queue.async([&] { ++ran; });
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("sync failed"); }), std::runtime_error);
    queue.sync([&] { ++ran; });
    EXPECT_EQ(ran, 2);
}

TEST(SerialQueueTest, SyncFromItsOwnQueueRefusesInsteadOfDeadlocking) {
    SerialQueue queue("test.reentrant");
    bool refused = false;
    queue.sync([&] {
        try {
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

// A thread lent to the idle queue runs the task as the queue's own; a busy queue is never
// overtaken, and what is submitted meanwhile waits until the lent thread is done.
TEST(SerialQueueTest, IdleQueueRunsATaskOnTheCallerAndABusyOneNeverLetsItOvertake) {
    SerialQueue queue("test.lend");
    const auto caller = std::this_thread::get_id();
    bool onCaller = false, current = false;
    ASSERT_TRUE(queue.runHereIfIdle([&] {
        onCaller = std::this_thread::get_id() == caller;
        current = queue.isCurrent();
    }));
    EXPECT_TRUE(onCaller);
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(queue.runHereIfIdle([] { throw std::runtime_error("lent task failed"); }),
                 std::runtime_error);

    // Busy with a task that waits, or with one queued behind it: refused, nothing run.
    std::promise<void> release;
    std::promise<void> started;
    queue.async([&, released = release.get_future().share()] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    std::atomic<int> ran{0};
    EXPECT_FALSE(queue.runHereIfIdle([&] { ++ran; }));
    queue.async([&] { ++ran; });
    release.set_value();
    queue.sync([] {});
    EXPECT_EQ(ran, 1);

    // While a lent thread runs, what is submitted waits for it and then runs on the worker.
    std::atomic<bool> lentDone{false}, overlapped{false}, afterOnWorker{false};
    std::promise<void> after;
    const platform::dispatch::Task lent = [&] {
        queue.async([&] {
            if (!lentDone) overlapped = true;
            afterOnWorker = std::this_thread::get_id() != caller && queue.isCurrent();
            after.set_value();
        });
        std::this_thread::sleep_for(50ms);
        lentDone = true;
    };
    // The worker may still be finishing the task sync() waited for.
    bool lentRan = false;
    for (int i = 0; i < 500 && !lentRan; ++i)
        if (!(lentRan = queue.runHereIfIdle(lent))) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(lentRan);
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(afterOnWorker);
}

TEST(SerialQueueTest, DestructionRunsWhatWasAlreadySubmitted) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.drain");
        queue.async([] { std::this_thread::sleep_for(50ms); });
        for (int i = 0; i < 10; ++i)
            queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 10);
}

TEST(TimerSourceTest, RepeatsOnTheQueueAfterTheFirstDeadline) {
    SerialQueue queue("test.timer");
    std::atomic<int> ticks{0};
    std::atomic<bool> onQueue{true};
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> firstAt{};
    TimerSource timer(queue, 100ms, 10ms, [&] {
        if (ticks == 0) firstAt = std::chrono::steady_clock::now() - start;
        if (!queue.isCurrent()) onQueue = false;
        ++ticks;
    });
    ASSERT_TRUE(eventually([&] { return ticks >= 5; }));
    EXPECT_GE(firstAt.load(), 100ms);
    EXPECT_TRUE(onQueue);
}

// Holds the queue until release is set, then runs atTheEnd on it; returns once the hold has
// begun. Held before a timer exists, the queue runs no tick ahead of the hold, however late the
// threads are scheduled on a busy machine.
void holdBeforeTheTimer(
    SerialQueue& queue, std::promise<void>& release, std::function<void()> atTheEnd = [] {}) {
    auto held = std::make_shared<std::promise<void>>();
    auto begun = held->get_future();
    queue.async([&release, held, atTheEnd] {
        held->set_value();
        release.get_future().wait();
        atTheEnd();
    });
    begun.wait();
}

TEST(TimerSourceTest, TicksDueWhileTheQueueIsBusyAreMergedIntoOne) {
    SerialQueue queue("test.merge");
    std::atomic<int> ticks{0};
    std::promise<int> ticksBeforeMarker;
    std::promise<void> release;
    // The marker, queued at the end of the hold, runs after every tick queued during it.
    holdBeforeTheTimer(queue, release,
                       [&] { queue.async([&] { ticksBeforeMarker.set_value(ticks.load()); }); });
    TimerSource timer(queue, 5ms, 10ms, [&] { ++ticks; });
    std::this_thread::sleep_for(500ms);  // about fifty deadlines pass
    release.set_value();
    auto future = ticksBeforeMarker.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(future.get(), 1) << "ticks due during the hold were not merged into one";
}

TEST(TimerSourceTest, CancelledTimerRunsNoFurtherHandlerNotEvenOneAlreadyQueued) {
    SerialQueue queue("test.cancel");
    std::atomic<int> ticks{0};
    std::promise<void> release;
    holdBeforeTheTimer(queue, release);
    auto timer = std::make_unique<TimerSource>(queue, 100ms, 10ms, [&] { ++ticks; });
    std::this_thread::sleep_for(200ms);  // a tick is now queued behind the held task
    timer.reset();
    release.set_value();
    queue.sync([] {});
    std::this_thread::sleep_for(50ms);
    queue.sync([] {});
    EXPECT_EQ(ticks, 0);
}

TEST(TimerSourceTest, ThrowingHandlerDoesNotStopTheTimer) {
    SerialQueue queue("test.timer-throw");
    std::atomic<int> ticks{0};
    TimerSource timer(queue, 1ms, 5ms, [&] {
        ++ticks;
        throw std::runtime_error("tick failed");
    });
    EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
}

TEST(TimerSourceTest, DisarmedTimerRunsNothingUntilArmedThenStartsAfterTheFirstDeadline) {
    SerialQueue queue("test.arm");
    std::atomic<int> ticks{0};
    std::atomic<std::chrono::steady_clock::time_point> firstTick{};
    std::promise<void> release;
    holdBeforeTheTimer(queue, release);
    TimerSource timer(queue, 50ms, 10ms, [&] {
        if (ticks++ == 0) firstTick = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(150ms);  // a tick is now queued behind the held task
    timer.disarm();
    EXPECT_FALSE(timer.armed());
    release.set_value();
    queue.sync([] {});
    std::this_thread::sleep_for(100ms);
    queue.sync([] {});
    EXPECT_EQ(ticks, 0) << "a disarmed timer ran its handler";

    const auto armedAt = std::chrono::steady_clock::now();
    queue.sync([&] { timer.arm(100ms); });  // from the handler's own queue, as a tick would
    timer.arm(1ms);                         // already armed: the first deadline stays
    EXPECT_TRUE(timer.armed());
    ASSERT_TRUE(eventually([&] { return ticks >= 3; }));
    EXPECT_GE(firstTick.load() - armedAt, 100ms);
}

TEST(TimerSourceTest, RejectsAnIntervalThatCouldNeverAdvance) {
    SerialQueue queue("test.interval");
    EXPECT_THROW(TimerSource(queue, 1ms, 0ms, [] {}), std::invalid_argument);
}

TEST(TerminationSignalsTest, TakesTermAndIntAsEventsWhetherPendingOrArrivingLater) {
    for (int expected : {SIGTERM, SIGINT}) {
        for (bool pendingFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(expected) + (pendingFirst ? " pending" : " later"));
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                platform::dispatch::TerminationSignals signals;
                // A thread started afterwards must not take the signal with the default action.
                std::thread([] { std::this_thread::sleep_for(2s); }).detach();
                if (pendingFirst) ::raise(expected);
                (void)!::write(ready[1], "x", 1);
                ::_exit(signals.wait());
            }
            ::close(ready[1]);
            char byte;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            if (!pendingFirst) ::kill(child, expected);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of taking it";
            EXPECT_EQ(WEXITSTATUS(status), expected);
        }
    }
}

}  // namespace
