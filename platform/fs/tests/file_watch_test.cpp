/*
 * Exercises two ways to learn that a file changed: FileWatch, which answers when asked, and
 * NameWatcher, which calls back from its own thread. The FileWatch tests make a change and then
 * ask twice, so that both a lost and a repeated report show up. The NameWatcher tests record what
 * the file looked like at each call in a Calls object, guarded by a mutex, and wait on its
 * condition variable. Every test works in a temporary directory of its own.
 */
#include "platform/fs/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/files.h"
#include "platform/fs/name_watcher.h"

namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

// Declared first in each test, so it is destroyed last, after the watches on files inside it.
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
        // mkdtemp writes the chosen name over the Xs, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/file-watch-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path); }
};

TEST(FileWatchTest, ReportsEveryChangeToTheFileAndNothingElse) {
    ScratchDirectory dir;
    const auto file = dir.path / "watched", sibling = dir.path / "sibling";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool changed;
    };
    // The order matters, as each case starts from what the one before left: the write through the
    // other link needs the link made just above it, and "still missing" needs the removal.
    const Case cases[] = {
        {"nothing done", [] {}, false},
        {"rewritten in place", [&] { std::filesystem::resize_file(file, 1); }, true},
        {"mode changed", [&] { fs::setMode(file, 0600); }, true},
        {"owner set", [&] { ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0); }, true},
        {"replaced by a rename", [&] { fs::writeFileAtomic(file, "new", 0644); }, true},
        {"linked elsewhere", [&] { std::filesystem::create_hard_link(file, dir.path / "link"); },
         true},
        {"written through the other link",
         [&] { std::filesystem::resize_file(dir.path / "link", 0); }, true},
        {"another file of the directory changed", [&] { fs::writeFileAtomic(sibling, "y", 0644); },
         false},
        {"removed", [&] { fs::removeFile(file); }, true},
        {"still missing", [] {}, false},
        {"created again", [&] { fs::writeNewFile(file, "back", 0644); }, true},
    };
    fs::writeNewFile(file, "first", 0644);
    fs::FileWatch watch(file);
    EXPECT_TRUE(watch.changed()) << "the first question must read the file";
    EXPECT_FALSE(watch.changed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(watch.changed(), c.changed);
        // Asking again without a change shows that the first answer used up the news.
        EXPECT_FALSE(watch.changed()) << "the same change reported twice";
    }
}

// Watches sharing one descriptor: whichever asks reads the events of all, and each still hears
// of its own file's changes, once, and of nothing else.
TEST(FileWatchTest, WatchesOfOneGroupEachHearOfTheirOwnFileOnly) {
    ScratchDirectory dir;
    // The third file lies in another directory, so the group has to tell apart events from two
    // directories as well as two names in one.
    std::filesystem::create_directory(dir.path / "other");
    const auto first = dir.path / "first", second = dir.path / "second",
               elsewhere = dir.path / "other" / "third";
    for (const auto& file : {first, second, elsewhere})
        fs::writeNewFile(file, "x", 0644);
    auto group = std::make_shared<fs::FileWatchGroup>();
    fs::FileWatch a(first, group), b(second, group), c(elsewhere, group);
    // The first answer is true for each watch, so it is taken here to keep it from hiding what the
    // later questions test.
    for (fs::FileWatch* watch : {&a, &b, &c})
        EXPECT_TRUE(watch->changed());
    EXPECT_FALSE(a.changed());

    fs::writeFileAtomic(second, "y", 0644);
    // `a` and `c` are asked before `b` on purpose: their questions may read the event meant for
    // `b`, which must still be kept for it.
    EXPECT_FALSE(a.changed()) << "another file's change reported";
    EXPECT_FALSE(c.changed()) << "another file's change reported";
    EXPECT_TRUE(b.changed()) << "a change read by another watch was lost";
    EXPECT_FALSE(b.changed());

    // Two changes to two files are pending together, and the watch asked first is the one that
    // neither concerns.
    fs::setMode(elsewhere, 0600);
    fs::removeFile(first);
    EXPECT_FALSE(b.changed());
    EXPECT_TRUE(c.changed());
    EXPECT_TRUE(a.changed());
    fs::writeNewFile(first, "back", 0644);
    EXPECT_TRUE(a.changed());
    EXPECT_FALSE(c.changed());
    {
        // Its file never exists, yet the first question still answers true. Once the block ends,
        // the remaining watches must go on hearing of their own files.
        fs::FileWatch gone(dir.path / "gone", group);  // a watch that leaves the group
        EXPECT_TRUE(gone.changed());
    }
    fs::writeFileAtomic(first, "again", 0644);
    EXPECT_TRUE(a.changed());
    EXPECT_FALSE(b.changed());
}

TEST(FileWatchTest, WithoutADirectoryToWatchEveryQuestionSaysChanged) {
    ScratchDirectory dir;
    fs::FileWatch watch(dir.path / "not-yet" / "watched");
    EXPECT_TRUE(watch.changed());
    // With no directory there is nothing to be told by, so the answer stays true instead of
    // settling to false.
    EXPECT_TRUE(watch.changed());
    std::filesystem::create_directory(dir.path / "not-yet");
    EXPECT_TRUE(watch.changed());  // watched from here on
    EXPECT_FALSE(watch.changed());
    std::filesystem::rename(dir.path / "not-yet", dir.path / "moved");
    // The file's path stopped resolving though nothing was done to the file's own entry, and that
    // must count as a change.
    EXPECT_TRUE(watch.changed());
}

// What each call saw of the file: its mode, or 0 while there is none.
class Calls {
  public:
    struct Seen {
        mode_t mode;  // 0 while there is no file
        off_t size;
    };
    explicit Calls(std::filesystem::path file) : file_(std::move(file)) {}
    // Runs on the watcher's thread. It looks at the file first and takes the lock afterwards, so a
    // waiting test is not held up by the stat.
    bool record() {
        struct stat st {};
        const bool there = ::stat(file_.c_str(), &st) == 0;
        std::lock_guard lock(mutex_);
        seen_.push_back({there ? st.st_mode & 07777 : 0, there ? st.st_size : 0});
        done_.notify_all();
        // Handed back to the watcher as the callback's result: false makes it call again after its
        // retry interval.
        return answer_;
    }
    // Waits (generously) for more than `count` calls; what the calls saw.
    std::vector<Seen> after(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting too, so calls made earlier count. After a
        // timeout the list is returned as it stands and the caller's expectation fails instead of
        // hanging.
        done_.wait_for(lock, 60s, [&] { return seen_.size() > count; });
        return seen_;
    }
    // Waits (generously) for a call that saw `mode`.
    bool sees(mode_t mode) {
        std::unique_lock lock(mutex_);
        // Only the latest call is compared, because several changes close together may be told in
        // one call.
        return done_.wait_for(lock, 60s,
                              [&] { return !seen_.empty() && seen_.back().mode == mode; });
    }
    void answer(bool taken) {
        std::lock_guard lock(mutex_);
        answer_ = taken;
    }

  private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Seen> seen_;
    bool answer_ = true;
};

// Each thing done to the file's name is told, after it happened.
TEST(NameWatcherTest, EveryChangeToTheFileIsTold) {
    ScratchDirectory dir;
    const auto file = dir.path / "watched";
    // Must outlive the watcher, whose thread calls into it. Being declared earlier, it is
    // destroyed only after the watcher's destructor has joined that thread.
    Calls calls(file);
    fs::NameWatcher watcher(
        file, [&] { return calls.record(); }, 100ms);
    struct Case {
        const char* name;
        std::function<void()> change;
        mode_t after;
    };
    // Neighbouring cases end in different modes, so a call left over from one step cannot satisfy
    // the wait of the next.
    const Case cases[] = {
        {"created", [&] { fs::writeNewFile(file, "a", 0600); }, 0600},
        {"mode changed", [&] { fs::setMode(file, 0640); }, 0640},
        {"replaced by a rename", [&] { fs::writeFileAtomic(file, "b", 0644); }, 0644},
        {"removed", [&] { fs::removeFile(file); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_TRUE(calls.sees(c.after));
    }
}

// An edit made in steps (emptied, then written a moment later) is told once it is done, not
// halfway: an administrator's editor never shows as a file found empty.
TEST(NameWatcherTest, AnEditInStepsIsToldOnceItIsDone) {
    ScratchDirectory dir;
    const auto file = dir.path / "watched";
    // Written before the watcher exists, so this creation is not among the events it hears of.
    fs::writeNewFile(file, "old", 0644);
    Calls calls(file);
    // The settle time of 2 s is far longer than the 50 ms pause in the edit, so both steps fall
    // into one window.
    fs::NameWatcher watcher(
        file, [&] { return calls.record(); }, 100ms, 2s);
    {
        std::ofstream out(file, std::ios::trunc);
        std::this_thread::sleep_for(50ms);
        out << "new content";
    }
    const auto seen = calls.after(0);
    ASSERT_FALSE(seen.empty());
    // "new content" is 11 bytes long; a first call made halfway through the edit would have seen
    // 0.
    EXPECT_EQ(seen.front().size, 11);
}

// While the news cannot be taken it is offered again every `retry`, without another change.
TEST(NameWatcherTest, NewsNotTakenIsOfferedAgainUntilItIs) {
    ScratchDirectory dir;
    const auto file = dir.path / "watched";
    Calls calls(file);
    // Set before the watcher starts, so that not even the first call is accepted.
    calls.answer(false);
    fs::NameWatcher watcher(
        file, [&] { return calls.record(); }, 20ms);
    fs::writeNewFile(file, "a", 0600);
    // One change has to yield four calls: the first after the default settle of 250 ms, then the
    // repeats about 20 ms apart.
    EXPECT_GE(calls.after(3).size(), 4u);
}

TEST(NameWatcherTest, ADirectoryThatCannotBeWatchedIsAnError) {
    ScratchDirectory dir;
    // The constructor throws at the watch, before its thread is started, so nothing is left to
    // join.
    EXPECT_THROW(fs::NameWatcher(
                     dir.path / "missing" / "file", [] { return true; }, 1s),
                 std::system_error);
}

}  // namespace
