/*
 * Turns inotify events from a file's directory into calls of a callback, made on a thread owned by
 * the object. The constructor places the watch before it starts the thread, so setup errors reach
 * the caller and later changes are already being queued. run() sleeps in poll on the inotify
 * descriptor and an eventfd, drain() tells it whether the queued events matter, and two deadlines
 * decide when the callback is due. The destructor writes to the eventfd and joins the thread.
 */
#include "platform/fs/name_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace platform::fs {

NameWatcher::NameWatcher(std::filesystem::path file, std::function<bool()> changed,
                         std::chrono::milliseconds retry, std::chrono::milliseconds settle)
    : name_(file.filename().string()),
      changed_(std::move(changed)),
      retry_(retry),
      settle_(settle),
      inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!inotify_) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    if (!stop_) throw std::system_error(errno, std::generic_category(), "eventfd");
    const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    // IN_ONLYDIR is a condition, not an event: adding the watch fails if the path is not a
    // directory.
    constexpr std::uint32_t events = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                     IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(inotify_.get(), dir.c_str(), events) < 0)
        throw std::system_error(errno, std::generic_category(),
                                "inotify_add_watch " + dir.string());
    thread_ = std::thread([this] { run(); });
}

NameWatcher::~NameWatcher() {
    const std::uint64_t one = 1;
    // run() never reads this counter, so the eventfd stays readable and the wake-up cannot be
    // missed, even while the callback is running.
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

bool NameWatcher::drain() {
    alignas(inotify_event) char buffer[4096];
    bool concerned = false;
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so an emptied queue ends the loop with EAGAIN instead of
        // a wait.
        if (n <= 0) return concerned;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                watching_ = false;  // the directory went: nothing more comes
                concerned = true;
            }
            // An overflow means events were dropped, perhaps some about this file, so it counts as
            // a change.
            if (event->mask & IN_Q_OVERFLOW) concerned = true;
            if (event->len > 0 && std::strcmp(event->name, name_.c_str()) == 0) concerned = true;
            // Records vary in size: len covers the name with its padding of null bytes, and strcmp
            // stops at the first of them.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void NameWatcher::run() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> due;     // when `changed` is called next, if it is owed
    std::optional<Clock::time_point> latest;  // an edit in progress is told by then at the latest
    for (;;) {
        int timeout = -1;
        if (due) {
            // Rounded up: 0.4 ms left becomes 1, where 0 would make poll spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
            // An overdue deadline must become 0, since a negative timeout makes poll wait forever.
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
        }
        // poll skips a negative descriptor, which leaves only the stop signal and a pending retry
        // to wake the thread.
        pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {watching_ ? inotify_.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        const auto now = Clock::now();
        if ((fds[1].revents & POLLIN) && drain()) {
            // With a settle of 250 ms and events at 0, 200, 400, 600 and 800 ms, the last asks for
            // 1050 but is held to 1000.
            if (!latest) latest = now + 4 * settle_;
            due = std::min(now + settle_, *latest);
        }
        if (due && now >= *due) {
            latest.reset();
            due.reset();
            // A retry sets no `latest`, so a change arriving meanwhile opens a new settling window
            // and replaces the retry time.
            if (!changed_()) due = Clock::now() + retry_;
        }
    }
}

}  // namespace platform::fs
