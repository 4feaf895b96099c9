/*
 * Provides a serial task queue, a repeating timer that feeds it, and synchronous receipt of
 * termination signals. In the queue, running_ marks its single execution slot, taken either by the
 * worker or by a calling thread that finds the queue idle. The timer thread sleeps until a
 * deadline, then offers its tick to the idle queue and falls back to async(). A generation number,
 * shared between timer and queued ticks, makes ticks from before an arm() or disarm() void.
 */
#include "platform/dispatch/dispatch.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>

namespace platform::dispatch {

// worker_ is declared last, so the mutex, condition and task list that run() uses exist before the
// thread starts.
SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        // Set under the mutex, so the change cannot slip in between the worker's check of its
        // condition and its going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.get_id() == std::this_thread::get_id()) {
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
    if (runHereIfIdle(task)) return;
    std::promise<void> done;
    // Capturing locals by reference works because this call stays in get() until the task has
    // finished.
    async([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            // Stored here, the exception reaches the caller through get() instead of being
            // swallowed by run().
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool SerialQueue::runHereIfIdle(const Task& task) {
    {
        std::lock_guard lock(mutex_);
        // Waiting tasks count as busy too, otherwise the caller would overtake them.
        if (running_ || !tasks_.empty() || stopping_) return false;
        running_ = true;
        lentBy_ = std::this_thread::get_id();
    }
    // A destructor gives the queue back, so that a throwing task frees it as well; otherwise
    // running_ would stay set and the worker would sleep for good.
    struct Return {
        SerialQueue& queue;
        ~Return() {
            bool waiting = false;
            {
                std::lock_guard lock(queue.mutex_);
                queue.running_ = false;
                queue.lentBy_ = std::thread::id();
                waiting = !queue.tasks_.empty() || queue.stopping_;
            }
            // Only when the worker has something to do: waking it for nothing costs a switch.
            if (waiting) queue.wake_.notify_one();
        }
    } const giveBack{*this};
    task();
    return true;
}

bool SerialQueue::isCurrent() const {
    const std::thread::id self = std::this_thread::get_id();
    // lentBy_ is read without the mutex, hence atomic. While nobody lends a thread it holds the
    // empty id, which equals no running thread's.
    return worker_.get_id() == self || lentBy_.load() == self;
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Waiting for !running_ keeps the worker off the queue while a lent thread runs a task,
        // even if tasks arrive or shutdown begins.
        wake_.wait(lock, [this] { return !running_ && (stopping_ || !tasks_.empty()); });
        if (tasks_.empty()) return;  // stopping, and everything submitted has run
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        // Taken before the lock is released, so runHereIfIdle() refuses for as long as the task
        // runs.
        running_ = true;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // The boundary: a task's failure is its own business, never the queue's.
        }
        task = nullptr;  // what the task held is released outside the lock
        lock.lock();
        running_ = false;
    }
}

// The mutex guards the fields except handler, which is set before the timer thread starts and not
// changed afterwards.
struct TimerSource::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    bool armed = true;
    // Changes with every arm() and disarm(): a tick queued before it does not run after it.
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point deadline;
    bool tickPending = false;  // submitted to the queue and not yet finished
    Task handler;

    // Runs as a task of the queue. The lock is released before the handler is called, so the
    // handler may itself call arm() or disarm(), which take the same mutex.
    void tick(std::uint64_t ofGeneration) {
        {
            std::lock_guard guard(mutex);
            if (cancelled || generation != ofGeneration) {
                tickPending = false;
                return;
            }
        }
        // Clears the mark even if the handler throws; left set, it would suppress every later
        // tick.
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
    // run() divides by the interval, and a deadline that did not advance would fire without pause.
    if (interval <= std::chrono::nanoseconds::zero())
        throw std::invalid_argument("timer interval must be positive");
    state_->handler = std::move(handler);
    state_->deadline = std::chrono::steady_clock::now() + firstDeadline;
    // Started last, when handler and deadline are in place.
    thread_ = std::thread([this, interval] { run(interval); });
}

TimerSource::~TimerSource() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->wake.notify_all();
    thread_.join();
}

void TimerSource::arm(std::chrono::nanoseconds firstDeadline) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->armed) return;
        state_->armed = true;
        // Besides voiding old ticks, the new number is what ends the timer thread's wait in run().
        ++state_->generation;
        state_->deadline = std::chrono::steady_clock::now() + firstDeadline;
    }
    state_->wake.notify_all();
}

void TimerSource::disarm() {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->armed) return;
        state_->armed = false;
        ++state_->generation;
    }
    state_->wake.notify_all();
}

bool TimerSource::armed() const {
    std::lock_guard lock(state_->mutex);
    return state_->armed;
}

void TimerSource::run(std::chrono::nanoseconds interval) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    for (;;) {
        if (state.cancelled) return;
        if (!state.armed) {
            state.wake.wait(lock, [&] { return state.cancelled || state.armed; });
            continue;
        }
        const std::uint64_t generation = state.generation;
        // True means cancelled or changed, so start over with the new state; false means the
        // deadline was reached.
        if (state.wake.wait_until(lock, state.deadline, [&] {
                return state.cancelled || state.generation != generation;
            }))
            continue;
        // With a tick still outstanding, only the deadline moves on below.
        if (!state.tickPending) {
            state.tickPending = true;
            // The task holds the state, not the timer: a tick still queued when the timer goes
            // away finds it cancelled and does nothing.
            Task tick = [shared = state_, generation] { shared->tick(generation); };
            // The tick locks this same mutex, and may run right here on this thread.
            lock.unlock();
            // Stays true when the tick throws: it did run, so it must not be submitted a second
            // time.
            bool ran = true;
            try {
                ran = queue_.runHereIfIdle(tick);
            } catch (...) {
                // The queue's boundary, here: a failed tick ends neither it nor the timer.
            }
            if (!ran) queue_.async(std::move(tick));
            lock.lock();
            // Armed, disarmed or cancelled meanwhile: the deadline is the new one's.
            if (state.generation != generation) continue;
        }
        // Deadlines stay on the first one's grid; deadlines already missed are skipped, not
        // replayed.
        const auto now = std::chrono::steady_clock::now();
        // With a 10 ms interval, a deadline of 100 and now at 137, this gives 110, then adds (27 /
        // 10 + 1) * 10 = 30, so the next one is 140. The + 1 keeps the result later than now even
        // on an exact hit.
        state.deadline += interval;
        if (state.deadline <= now)
            state.deadline += ((now - state.deadline) / interval + 1) * interval;
    }
}

TerminationSignals::TerminationSignals() {
    ::sigemptyset(&signals_);
    ::sigaddset(&signals_, SIGTERM);
    ::sigaddset(&signals_, SIGINT);
    // This function returns its error number rather than setting errno. The old mask is kept for
    // the destructor, which restores it for its calling thread.
    if (int error = ::pthread_sigmask(SIG_BLOCK, &signals_, &previous_); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
}

TerminationSignals::~TerminationSignals() {
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int TerminationSignals::wait() {
    for (;;) {
        int signal = ::sigwaitinfo(&signals_, nullptr);
        if (signal > 0) return signal;
        // EINTR only means that a handler for some other signal ran, so the wait is resumed.
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "sigwaitinfo");
    }
}

}  // namespace platform::dispatch
