/*
 * Runs FileWatch against real files in a scratch directory, making one change at a time and then
 * asking changed(). Each change must be answered with true once and with false after that,
 * whichever watch of a group read the events. No waiting is needed, since inotify queues an event
 * before the call that caused it returns.
 */
#include "platform/fs/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/fs/files.h"

namespace {

namespace fs = platform::fs;

// Gives each test its own directory and removes it with its content when the test ends, also after
// a failed assertion.
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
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
    // The order matters, since all cases work on the same file: "linked elsewhere" creates the
    // link that a later case truncates, and "still missing" relies on "removed" just before it.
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
        // One change can queue several events, such as create, modify and close. They must all be
        // read together and make a single answer.
        EXPECT_FALSE(watch.changed()) << "the same change reported twice";
    }
}

// Watches sharing one descriptor: whichever asks reads the events of all, and each still hears
// of its own file's changes, once, and of nothing else.
TEST(FileWatchTest, WatchesOfOneGroupEachHearOfTheirOwnFileOnly) {
    ScratchDirectory dir;
    std::filesystem::create_directory(dir.path / "other");
    const auto first = dir.path / "first", second = dir.path / "second",
               elsewhere = dir.path / "other" / "third";
    for (const auto& file : {first, second, elsewhere})
        fs::writeNewFile(file, "x", 0644);
    auto group = std::make_shared<fs::FileWatchGroup>();
    fs::FileWatch a(first, group), b(second, group), c(elsewhere, group);
    for (fs::FileWatch* watch : {&a, &b, &c})
        EXPECT_TRUE(watch->changed());
    EXPECT_FALSE(a.changed());

    fs::writeFileAtomic(second, "y", 0644);
    // This call reads the event for `second` and marks it pending for b; b later finds the queue
    // empty and answers from that mark.
    EXPECT_FALSE(a.changed()) << "another file's change reported";
    EXPECT_FALSE(c.changed()) << "another file's change reported";
    EXPECT_TRUE(b.changed()) << "a change read by another watch was lost";
    EXPECT_FALSE(b.changed());

    // Two changes wait in the queue together. b reads both, and c and a must each still find their
    // own.
    fs::setMode(elsewhere, 0600);
    fs::removeFile(first);
    EXPECT_FALSE(b.changed());
    EXPECT_TRUE(c.changed());
    EXPECT_TRUE(a.changed());
    fs::writeNewFile(first, "back", 0644);
    // With the file missing, a has only the directory's watch, so the creation is recognised by
    // its name there.
    EXPECT_TRUE(a.changed());
    EXPECT_FALSE(c.changed());
    {
        // Shares the directory's watch with a and b. Its destructor must leave that watch in
        // place, which the next change to `first` proves.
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
    EXPECT_TRUE(watch.changed());
    std::filesystem::create_directory(dir.path / "not-yet");
    // The watch is set only during this call, so it cannot know what happened earlier and must
    // still answer true.
    EXPECT_TRUE(watch.changed());  // watched from here on
    EXPECT_FALSE(watch.changed());
    // Moves the directory itself. That event carries no file name and counts for the watches set
    // on that directory.
    std::filesystem::rename(dir.path / "not-yet", dir.path / "moved");
    EXPECT_TRUE(watch.changed());
}

}  // namespace
