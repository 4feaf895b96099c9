#pragma once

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
// throws is caught and dropped at the boundary, so no task can end the worker.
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

    // Runs `task` on the worker and waits for it; its exception, if any, is rethrown here.
    // Called from a task of this same queue it would wait for itself, so it throws
    // std::logic_error instead.
    void sync(const Task& task);

    // True on the worker thread, i.e. inside a task of this queue.
    bool isCurrent() const;

  private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

// A repeating timer whose handler runs on a given queue: first at `firstDeadline` after
// construction, then every `interval`. A tick that falls due while the previous one is still
// waiting on (or running on) the queue is merged into it, so ticks never pile up behind a busy
// queue. Destruction cancels: no handler starts afterwards. The queue must outlive the timer.
class TimerSource {
  public:
    TimerSource(SerialQueue& queue, std::chrono::nanoseconds firstDeadline,
                std::chrono::nanoseconds interval, Task handler);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

  private:
    struct State;
    void run(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds interval);

    SerialQueue& queue_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Parks the calling thread for good; all further work happens on queues and their threads.
[[noreturn]] void dispatchMain();

}  // namespace platform::dispatch
