#include "platform/fs/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

namespace platform::fs {
namespace {

// IN_MASK_ADD: an inode that two watches of a group share is watched for what both ask.
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// The file's own inode: also reached through another hard link.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

}  // namespace

struct FileWatch::Member {
    std::filesystem::path file;
    std::filesystem::path name;
    int directoryWatch = -1;
    int fileWatch = -1;
    bool armed = false;    // both watches set on the current descriptor
    bool pending = false;  // an event for it was read and not yet reported
};

struct FileWatchGroup::State {
    std::mutex mutex;
    UniqueFd inotify;
    std::list<FileWatch::Member> members;

    bool watchedByAnother(const FileWatch::Member& self, int watch) const {
        for (const auto& m : members)
            if (&m != &self && (m.directoryWatch == watch || m.fileWatch == watch)) return true;
        return false;
    }

    // Starts afresh: every watch of the group is set again at its next question.
    void reset() {
        inotify.reset();
        for (auto& m : members) {
            m.armed = false;
            m.directoryWatch = m.fileWatch = -1;
        }
    }

    // Reads what the kernel queued and hands each event to the watches it concerns.
    void drain() {
        if (!inotify) return;
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN) reset();  // cannot tell: assume the worst
                return;
            }
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
                inotify_event event;
                std::memcpy(&event, buffer.data() + at, sizeof event);
                const char* name = buffer.data() + at + sizeof event;
                at += sizeof event + event.len;
                if (event.mask & IN_Q_OVERFLOW) {  // events were lost
                    reset();
                    return;
                }
                for (auto& m : members) {
                    // Events about other names in the directory say nothing about the file.
                    if ((event.wd == m.directoryWatch && (event.len == 0 || m.name == name)) ||
                        event.wd == m.fileWatch)
                        m.pending = true;
                }
            }
        }
    }

    // Watches follow inodes: after a change the file may be another one, so watch afresh.
    void arm(FileWatch::Member& m) {
        const int oldDirectory = m.directoryWatch, oldFile = m.fileWatch;
        m.armed = false;
        m.directoryWatch = m.fileWatch = -1;
        if (!inotify) inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (inotify) {
            m.directoryWatch =
                ::inotify_add_watch(inotify.get(), m.file.parent_path().c_str(), kDirectoryEvents);
            // A missing file is fine: its creation shows in the directory.
            if (m.directoryWatch >= 0)
                m.fileWatch = ::inotify_add_watch(inotify.get(), m.file.c_str(), kFileEvents);
            m.armed = m.directoryWatch >= 0;
        }
        for (int old : {oldDirectory, oldFile})
            if (old >= 0 && old != m.directoryWatch && old != m.fileWatch &&
                !watchedByAnother(m, old))
                ::inotify_rm_watch(inotify.get(), old);
    }
};

FileWatchGroup::FileWatchGroup() : state_(std::make_unique<State>()) {}
FileWatchGroup::~FileWatchGroup() = default;

FileWatch::FileWatch(std::filesystem::path file, std::shared_ptr<FileWatchGroup> group)
    : group_(group ? std::move(group) : std::make_shared<FileWatchGroup>()) {
    FileWatchGroup::State& state = *group_->state_;
    std::lock_guard lock(state.mutex);
    member_ = &state.members.emplace_back();
    member_->name = file.filename();
    member_->file = std::move(file);
}

FileWatch::~FileWatch() {
    FileWatchGroup::State& state = *group_->state_;
    std::lock_guard lock(state.mutex);
    for (int watch : {member_->directoryWatch, member_->fileWatch})
        if (watch >= 0 && state.inotify && !state.watchedByAnother(*member_, watch))
            ::inotify_rm_watch(state.inotify.get(), watch);
    state.members.remove_if([this](const Member& m) { return &m == member_; });
}

bool FileWatch::changed() noexcept {
    FileWatchGroup::State& state = *group_->state_;
    std::lock_guard lock(state.mutex);
    state.drain();
    if (member_->armed && !member_->pending) return false;
    member_->pending = false;
    state.arm(*member_);
    return true;
}

}  // namespace platform::fs
