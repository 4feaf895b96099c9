#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Stand-ins for the platform's dispatch queues and timer sources: plain threads, no event loop
// library.
namespace platform::dispatch {

using Task = std::function<void()>;

// One worker thread that runs submitted tasks one at a time, in submission order. A task that
// throws is caught and dropped at the boundary, so no task can end the worker. A task may also
// run on a thread that lends itself to the queue (sync(), runHereIfIdle()); it is then still a
// task of this queue: none other runs beside it, and isCurrent() holds inside it.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    // Runs the tasks already submitted, then joins the worker. Reached from a task of this queue
    // (the worker cannot join itself) it detaches the worker instead.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Returns at once; the task runs later on the worker.
    void async(Task task);

    // Runs `task` as a task of this queue and waits for it; its exception, if any, is rethrown
    // here. When the queue is idle it runs on the calling thread, which saves two thread
    // hand-offs; otherwise on the worker, after what was submitted before. Called from a task of
    // this same queue it would wait for itself, so it throws std::logic_error instead.
    void sync(const Task& task);

    // When the queue is idle (no task running, none waiting) runs `task` at once on the calling
    // thread, as a task of this queue, and returns true; its exception, if any, is thrown here.
    // Otherwise returns false without running it. For short tasks only: the queue waits for it.
    bool runHereIfIdle(const Task& task);

    // True inside a task of this queue, whichever thread runs it.
    bool isCurrent() const;

  private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    bool running_ = false;  // a task runs, on the worker or on a thread lent to the queue
    std::atomic<std::thread::id> lentBy_{};  // the thread lent to the queue while it runs a task
    std::thread worker_;
};

// A repeating timer whose handler runs on a given queue: first at `firstDeadline` after
// construction, then every `interval`. A tick that falls due while the previous one is still
// waiting on (or running on) the queue is merged into it, so ticks never pile up behind a busy
// queue. A tick that finds the queue idle runs at once on the timer's own thread, lent to the
// queue, so it costs no further thread hand-off; the handler must therefore not destroy its own
// timer. Destruction cancels: no handler starts afterwards. The queue must outlive the timer.
//
// A disarmed timer sleeps without a deadline: no wake-up, no system call, until armed again.
class TimerSource {
  public:
    TimerSource(SerialQueue& queue, std::chrono::nanoseconds firstDeadline,
                std::chrono::nanoseconds interval, Task handler);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // Starts ticking again, first at `firstDeadline` from now, then every interval. Does nothing
    // to a timer that is armed. Any thread, the handler's queue included.
    void arm(std::chrono::nanoseconds firstDeadline);
    // Stops ticking: no handler starts after this returns until the next arm(). Any thread.
    void disarm();
    bool armed() const;

  private:
    struct State;
    void run(std::chrono::nanoseconds interval);

    SerialQueue& queue_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// SIGTERM and SIGINT, taken as events rather than handled asynchronously. Made on the main thread
// before any other thread starts, it blocks them there and so in every thread started afterwards;
// wait() then receives them. Destruction unblocks them again.
class TerminationSignals {
  public:
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Blocks until one of the signals arrives (or is already pending); returns its number.
    int wait();

  private:
    sigset_t signals_;
    sigset_t previous_;
};

}  // namespace platform::dispatch
