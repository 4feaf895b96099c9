#include "platform/dispatch/dispatch.h"

#include <unistd.h>

#include <exception>
#include <future>
#include <stdexcept>

namespace platform::dispatch {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (isCurrent()) {
        worker_.detach();
        return;
    }
    worker_.join();
}

void SerialQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) throw std::logic_error("sync on its own queue: " + label_);
    std::promise<void> done;
    async([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool SerialQueue::isCurrent() const {
    return worker_.get_id() == std::this_thread::get_id();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and everything submitted has run
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // The boundary: a task's failure is its own business, never the queue's.
        }
        task = nullptr;  // what the task held is released outside the lock
        lock.lock();
    }
}

struct TimerSource::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    bool tickPending = false;  // submitted to the queue and not yet finished
    Task handler;

    void tick() {
        {
            std::lock_guard guard(mutex);
            if (cancelled) {
                tickPending = false;
                return;
            }
        }
        struct Finished {
            State& state;
            ~Finished() {
                std::lock_guard guard(state.mutex);
                state.tickPending = false;
            }
        } finished{*this};
        handler();
    }
};

TimerSource::TimerSource(SerialQueue& queue, std::chrono::nanoseconds firstDeadline,
                         std::chrono::nanoseconds interval, Task handler)
    : queue_(queue), state_(std::make_shared<State>()) {
    if (interval <= std::chrono::nanoseconds::zero())
        throw std::invalid_argument("timer interval must be positive");
    state_->handler = std::move(handler);
    thread_ = std::thread([this, deadline = std::chrono::steady_clock::now() + firstDeadline,
                           interval] { run(deadline, interval); });
}

TimerSource::~TimerSource() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->wake.notify_all();
    thread_.join();
}

void TimerSource::run(std::chrono::steady_clock::time_point deadline,
                      std::chrono::nanoseconds interval) {
    std::unique_lock lock(state_->mutex);
    for (;;) {
        if (state_->wake.wait_until(lock, deadline, [this] { return state_->cancelled; })) return;
        if (!state_->tickPending) {
            state_->tickPending = true;
            // The task holds the state, not the timer: a tick still queued when the timer goes
            // away finds it cancelled and does nothing.
            queue_.async([state = state_] { state->tick(); });
        }
        // Deadlines stay on the first one's grid; deadlines already missed are skipped, not
        // replayed.
        const auto now = std::chrono::steady_clock::now();
        deadline += interval;
        if (deadline <= now) deadline += ((now - deadline) / interval + 1) * interval;
    }
}

void dispatchMain() {
    for (;;)
        ::pause();
}

}  // namespace platform::dispatch
