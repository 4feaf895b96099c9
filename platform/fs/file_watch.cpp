#include "platform/fs/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform::fs {
namespace {

constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR;
// The file's own inode: also reached through another hard link.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

FileWatch::FileWatch(std::filesystem::path file)
    : file_(std::move(file)), name_(file_.filename()) {}

bool FileWatch::arm() noexcept {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    directoryWatch_ = -1;
    if (!inotify_) return false;
    directoryWatch_ =
        ::inotify_add_watch(inotify_.get(), file_.parent_path().c_str(), kDirectoryEvents);
    if (directoryWatch_ < 0) {
        inotify_.reset();
        return false;
    }
    // A missing file is fine: its creation shows in the directory.
    ::inotify_add_watch(inotify_.get(), file_.c_str(), kFileEvents);
    return true;
}

bool FileWatch::changed() noexcept {
    if (!inotify_) {
        arm();
        return true;
    }
    bool changed = false;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) changed = true;  // cannot tell: assume the worst
            break;
        }
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof event;
            // Events about other names in the directory say nothing about the file.
            if (event.len == 0 || event.wd != directoryWatch_ || name_ == name) changed = true;
            at += sizeof event + event.len;
        }
    }
    // Watches follow inodes: after a change the file may be another one, so watch afresh.
    if (changed) arm();
    return changed;
}

}  // namespace platform::fs
