/*
 * Checks the shared file operations against a real file system: contents, modes, owners, what is
 * left behind, and what is flushed to disk. For the last, an fsync defined here stands in for
 * libc's, notes the path behind the descriptor in `synced` and then makes the real system call.
 * Tests clear that list just before the call they examine, so their own preparations do not count.
 * The fixture gives each test a fresh directory and removes it afterwards. Cases that hand files
 * to other user ids need the privilege to chown.
 */
#include "platform/fs/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = platform::fs;

namespace {
// Every file fsynced by this process, by the path its descriptor names.
std::vector<std::filesystem::path> synced;
}  // namespace

// Takes the place of libc's fsync for the code under test, which is linked into this binary.
extern "C" int fsync(int fd) {
    // With an error code, a failed lookup records an empty path instead of throwing out of a C
    // function.
    std::error_code ignored;
    // The path is the one valid at this moment: a file flushed before its rename is recorded under
    // its temporary name.
    synced.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored));
    // Goes straight to the kernel, as calling fsync here would call this function again. syscall
    // sets errno, so callers see failures as usual.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/marrowlink-fs-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running without a directory.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Follows links and keeps the permission, set-id and sticky bits, dropping the file type.
    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::filesystem::path dir;
};

TEST_F(FilesTest, CreateDirectoriesIgnoresUmaskAndKeepsExisting) {
    // The umask belongs to the whole process, so it is put back right after the call.
    mode_t old = ::umask(0);
    fs::createDirectories(dir / "a" / "b", 0700);
    ::umask(old);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
    // A mode different from the one requested next shows whether an existing directory is touched.
    fs::setMode(dir / "a" / "b", 0755);
    fs::createDirectories(dir / "a" / "b", 0700);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0755u);
}

TEST_F(FilesTest, CreateDirectoriesGivesParentsTheirOwnModeAndSyncsEachIntoItsParent) {
    fs::createDirectories(dir / "kept", 0700);
    // Drops the flushes made while preparing `kept`.
    synced.clear();
    // Under this umask a plain mkdir with 0755 would give 0700, so the parents' modes below show
    // that the umask was overridden.
    mode_t old = ::umask(077);
    // The trailing slash must not make `leaf` count as a parent: it has to get 0700, while `a` and
    // `b` get 0755.
    fs::createDirectories(dir / "kept" / "a" / "b" / "leaf/", 0700, 0755);
    ::umask(old);
    EXPECT_EQ(modeOf(dir / "kept"), 0700u);  // there already
    EXPECT_EQ(modeOf(dir / "kept" / "a"), 0755u);
    EXPECT_EQ(modeOf(dir / "kept" / "a" / "b"), 0755u);
    EXPECT_EQ(modeOf(dir / "kept" / "a" / "b" / "leaf"), 0700u);
    // Each new entry reaches the disk through its parent, the existing one included.
    for (const auto& parent : {dir / "kept", dir / "kept" / "a", dir / "kept" / "a" / "b"})
        EXPECT_NE(std::find(synced.begin(), synced.end(), parent), synced.end()) << parent;
    synced.clear();
    fs::createDirectories(dir / "kept" / "a" / "b" / "leaf", 0700, 0755);
    EXPECT_TRUE(synced.empty());  // nothing created, nothing to sync
}

TEST_F(FilesTest, AtomicWriteWaitsForTheDiskOnlyWhenDurable) {
    synced.clear();
    fs::writeFileAtomic(dir / "volatile", "x", 0644, fs::Existing::Replace,
                        fs::Durability::AtomicOnly);
    // Even the temporary's own bytes are not flushed in this mode.
    EXPECT_TRUE(synced.empty());
    fs::writeFileAtomic(dir / "durable", "x", 0644);
    ASSERT_EQ(synced.size(), 2u);  // the temporary's bytes, then the rename in the directory
    // Only the second entry is compared, since the first carries a temporary name with a random
    // ending.
    EXPECT_EQ(synced[1], dir);
    EXPECT_EQ(fs::readFile(dir / "volatile"), "x");
}

TEST_F(FilesTest, AtomicWriteCanKeepTheOwnerAndModeOfTheFileItReplaces) {
    const auto file = dir / "store";
    fs::writeFileAtomic(file, "old", 0644);
    // Ids unlike the test's own, so that a kept owner cannot be confused with the writer's.
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    // Differs from the 0644 passed to the next write, which tells the kept mode from the requested
    // one.
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    fs::writeFileAtomic(file, "new", 0644, fs::Existing::KeepOwnerAndMode);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(fs::readFile(file), "new");
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // A new file, or plain replacing, is the writer's with the mode asked for.
    fs::writeFileAtomic(file, "again", 0600);
    // Nothing exists at `fresh`, so there is no owner or mode to keep and the arguments apply.
    fs::writeFileAtomic(dir / "fresh", "x", 0640, fs::Existing::KeepOwnerAndMode);
    for (const auto& path : {file, dir / "fresh"}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir / "fresh"), 0640u);
}

TEST_F(FilesTest, RemoveStaleTemporariesTakesOnlyThoseOfItsOwnNaming) {
    const auto file = dir / "network-services.plist";
    fs::writeNewFile(file, "kept", 0644);
    struct Case {
        const char* name;
        bool removed;
    };
    // The ending must be exactly six letters or digits: Ab3xYz fits, Ab3xY has five, Ab3xYz0 has
    // seven, and Ab-xYz holds a character outside the set.
    const Case cases[] = {
        {".network-services.plist.Ab3xYz", true},
        {".network-services.plist.000000", true},
        {".network-services.plist.Ab3xY", false},    // too short
        {".network-services.plist.Ab3xYz0", false},  // too long
        {".network-services.plist.Ab-xYz", false},   // not mkstemp's letters
        {"network-services.plist.Ab3xYz", false},    // not hidden
        {".other.plist.Ab3xYz", false},              // another file's
    };
    for (const auto& c : cases)
        fs::writeNewFile(dir / c.name, "x", 0600);
    // Right name, but not a plain file: left alone, and a link is not followed.
    std::filesystem::create_directory(dir / ".network-services.plist.Dir123");
    // The link's target is a regular file, so a check that followed links would take this entry
    // for a temporary and remove it.
    std::filesystem::create_symlink(file, dir / ".network-services.plist.Lnk123");

    // Two of the seven cases are marked as removed; the directory and the link must not add to the
    // count.
    EXPECT_EQ(fs::removeStaleTemporaries(file), 2u);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(dir / ".network-services.plist.Dir123"));
    EXPECT_TRUE(fs::exists(dir / ".network-services.plist.Lnk123"));
    EXPECT_EQ(fs::readFile(file), "kept");
    // A missing directory counts as having no temporaries rather than as an error.
    EXPECT_EQ(fs::removeStaleTemporaries(dir / "missing" / "file"), 0u);
}

// Each step a later one relies on reaches the disk through its directory: a name that came back
// after a crash could name an inode freed and reused by then.
TEST_F(FilesTest, RemovalsAndReplacementsSyncTheirDirectory) {
    fs::createDirectories(dir / "d", 0700);
    const auto sub = dir / "d";
    struct Case {
        const char* name;
        std::function<void()> call;
        // The expected flushes. Inside the loop, plain `synced` is the recorded list and
        // `c.synced` is this one.
        std::vector<std::filesystem::path> synced;  // in this order
    };
    const Case cases[] = {
        {"remove", [&] { fs::removeFile(sub / "a"); }, {sub}},
        {"remove, not durable", [&] { fs::removeFile(sub / "a", fs::Durability::AtomicOnly); }, {}},
        {"replace with an empty file",
         [&] { fs::replaceWithEmptyFile(sub / "a", 0600); },
         {sub / "a", sub}},  // the new file, then the rename
        {"stale temporaries", [&] { fs::removeStaleTemporaries(sub / "a"); }, {sub}},
        {"rename", [&] { fs::renameDurably(sub / "a", sub / "b"); }, {sub}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // renameDurably refuses an existing target, so `b` has to be gone. Removing a name that is
        // not there is no error.
        std::filesystem::remove(sub / "b");
        fs::writeFileAtomic(sub / "a", "x", 0600);
        // Each case gets a leftover in the naming of writeFileAtomic, though only the stale
        // temporaries case is expected to remove it.
        fs::writeNewFile(sub / ".a.Ab12Cd", "half", 0600);
        // The durable write just above has flushed too, and that must not be counted.
        synced.clear();
        c.call();
        std::vector<std::filesystem::path> files;
        // For the replacement, the recorded pair of `.a.` plus six random characters and `sub`
        // becomes `sub/a` and `sub`, which can be compared with a fixed list.
        for (const auto& path : synced)  // a temporary by the name it was renamed to
            files.push_back(path.filename().string().starts_with(".a.") ? sub / "a" : path);
        EXPECT_EQ(files, c.synced);
        // writeNewFile fails on an existing name, so a leftover still here would stop the next
        // case.
        std::filesystem::remove(sub / ".a.Ab12Cd");
    }
}

TEST_F(FilesTest, StaleTemporariesNewestFirst) {
    const auto file = dir / "store";
    const char* names[] = {".store.Old000", ".store.New000", ".store.Mid000"};
    // The times give New, Mid, Old. Creation order would give Old, New, Mid and alphabetical order
    // Mid, New, Old, so neither can pass by chance.
    const long seconds[] = {1000, 3000, 2000};
    for (int i = 0; i < 3; ++i) {
        fs::writeNewFile(dir / names[i], "x", 0600);
        // The pair holds the access time and then the modification time; the second one decides
        // the order.
        const timeval times[2] = {{seconds[i], 0}, {seconds[i], 0}};
        ASSERT_EQ(::utimes((dir / names[i]).c_str(), times), 0);
    }
    EXPECT_EQ(fs::staleTemporaries(file),
              (std::vector<std::filesystem::path>{dir / ".store.New000", dir / ".store.Mid000",
                                                  dir / ".store.Old000"}));
    // A missing directory gives an empty list and does not throw.
    EXPECT_TRUE(fs::staleTemporaries(dir / "missing" / "store").empty());
}

TEST_F(FilesTest, SetAsideKeepsTheFileUnderANameOfItsOwnDurably) {
    const auto file = dir / "journal.plist";
    fs::writeNewFile(file, "first", 0600);
    synced.clear();
    const auto first = fs::setAside(file, "unreadable");
    // One flush, of the directory: the contents are not written again, only the name changes.
    EXPECT_EQ(synced, std::vector<std::filesystem::path>{dir});
    // The stamp adds 16 characters: eight for the date, a T, six for the time and a Z.
    const std::string name = first.filename().string();
    // journal.plist.unreadable-YYYYMMDDTHHMMSSZ
    ASSERT_EQ(name.size(), std::string("journal.plist.unreadable-").size() + 16) << name;
    EXPECT_TRUE(name.starts_with("journal.plist.unreadable-20")) << name;
    EXPECT_EQ(name.back(), 'Z');
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::readFile(first), "first");

    // A second one in the same second never replaces the first.
    fs::writeNewFile(file, "second", 0600);
    std::filesystem::path second;
    for (int tries = 0; tries < 5; ++tries) {
        second = fs::setAside(file, "unreadable");
        if (second.string().starts_with(first.string())) break;
        fs::renameDurably(second, file);  // the clock moved on: try again
    }
    // The counter follows the complete stamped name, so both files of one second stay side by
    // side.
    ASSERT_EQ(second, std::filesystem::path(first.string() + "-2"));
    EXPECT_EQ(fs::readFile(first), "first");
    EXPECT_EQ(fs::readFile(second), "second");
    // With nothing to move, the call fails instead of returning a name.
    EXPECT_THROW(fs::setAside(dir / "missing", "unreadable"), std::system_error);
}

// Only what nobody but this process's user could have written is opened, judged on what was
// opened: never through a link, never blocking on a FIFO.
TEST_F(FilesTest, OpenPrivateFileRefusesWhatOthersCouldHaveWritten) {
    const auto state = dir / "state";
    const auto file = state / "journal";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* refusal;  // start of it; "" trusted
    };
    // Each case spoils one property of an otherwise acceptable file, so the refusal can be traced
    // to that property.
    const Case cases[] = {
        {"ours", [] {}, ""},
        {"another owner", [&] { ASSERT_EQ(::chown(file.c_str(), 1500, 1500), 0); },
         "owned by uid 1500"},
        {"mode 0644", [&] { fs::setMode(file, 0644); }, "mode 0644"},
        {"two names", [&] { std::filesystem::create_hard_link(file, dir / "other"); }, "2 names"},
        {"a link",
         [&] {
             // The target keeps its owner, mode and single name, so the link itself is the only
             // ground for refusal.
             std::filesystem::rename(file, dir / "other");
             std::filesystem::create_symlink(dir / "other", file);
         },
         "a symbolic link"},
        {"a FIFO",
         [&] {
             std::filesystem::remove(file);
             // Opening a FIFO for reading normally waits for a writer, and there is none, so a
             // blocking open would hang the test here.
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         "not a regular file"},
        {"a directory",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         "not a regular file"},
        {"directory writable by others", [&] { fs::setMode(state, 0777); },
         "in a directory others may write to"},
        {"directory of another owner", [&] { ASSERT_EQ(::chown(state.c_str(), 1500, 0), 0); },
         "in a directory others may write to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave a wrong owner, a wrong mode or a directory in the file's place, so
        // the whole directory is rebuilt for each case.
        std::filesystem::remove_all(state);
        // The second name or the link's target lies outside `state`, so removing that directory
        // does not clear it.
        std::filesystem::remove(dir / "other");
        fs::createDirectories(state, 0700);
        fs::writeFileAtomic(file, "journal", 0600);
        c.make();
        auto opened = fs::openPrivateFile(file, 0600);
        // A refused file still gives a result; an empty optional is kept for nothing being there.
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->refusal.starts_with(c.refusal)) << opened->refusal;
        // Each string starts with the empty one, so for the accepted case it is the reading of the
        // contents that proves the file was opened.
        if (std::string_view(c.refusal).empty()) {
            EXPECT_EQ(fs::readAll(opened->fd.get(), file), "journal");
        } else {
            EXPECT_FALSE(opened->fd);
        }
    }
    // The last case left `state` owned by uid 1500, yet a name missing in it is reported as absent
    // and not as refused.
    EXPECT_FALSE(fs::openPrivateFile(state / "missing", 0600));
    EXPECT_FALSE(fs::openPrivateFile(dir / "no" / "journal", 0600));
}

TEST_F(FilesTest, CreateDirectoriesOverAFileFails) {
    fs::writeNewFile(dir / "f", "x", 0600);
    // An existing name is accepted only if it is a directory; a regular file there is an error.
    EXPECT_THROW(fs::createDirectories(dir / "f", 0700), std::system_error);
}

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
    fs::writeFileAtomic(dir / "j", "old", 0644);
    fs::writeFileAtomic(dir / "j", "new", 0600);
    EXPECT_EQ(fs::readFile(dir / "j"), "new");
    EXPECT_EQ(modeOf(dir / "j"), 0600u);
    // Hidden names are counted too, so a temporary left by either write would make this more than
    // 1.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, ErrorsCarryErrno) {
    try {
        fs::readFile(dir / "missing");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    // The missing parent directory is not created on the way.
    EXPECT_THROW(fs::writeFileAtomic(dir / "no" / "j", "x", 0600), std::system_error);
    EXPECT_THROW(fs::removeFile(dir / "missing"), std::system_error);
    fs::writeNewFile(dir / "big", std::string(100, 'x'), 0600);
    // The file holds 100 bytes, one more than the limit of 99, so it is refused instead of cut
    // short.
    EXPECT_THROW(fs::readFile(dir / "big", 99), std::system_error);
    EXPECT_THROW(fs::writeNewFile(dir / "big", "y", 0600), std::system_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::exists(dir / "big"));
}

// Moves into `target` (empty) and checks what the contract promises.
void checkMove(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Counts hidden entries as well, which is how a forgotten temporary copy would show.
    auto entries = [](const std::filesystem::path& d) {
        int n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d))
            ++n;
        return n;
    };
    fs::writeNewFile(source / "from", "journal", 0600);
    // Occupies the first destination. With `target` empty beforehand, the count must be 1 after
    // the refused move and 2 after the successful one.
    fs::writeNewFile(target / "taken", "earlier", 0644);
    try {
        fs::moveFile(source / "from", target / "taken");
        ADD_FAILURE() << "replaced an existing file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    // A refused move must leave both files as they were, the source included.
    EXPECT_EQ(fs::readFile(source / "from"), "journal");
    EXPECT_EQ(fs::readFile(target / "taken"), "earlier");
    EXPECT_EQ(entries(target), 1);  // no copy left behind

    fs::moveFile(source / "from", target / "to");
    EXPECT_EQ(fs::readFile(target / "to"), "journal");
    struct stat st {};
    ASSERT_EQ(::stat((target / "to").c_str(), &st), 0);
    // The mode is the source's 0600, whether the file was renamed or copied.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(source / "from"));
    EXPECT_EQ(entries(target), 2);
}

TEST_F(FilesTest, MoveFileWithinAFileSystem) {
    // A subdirectory of the source lies on the same file system, so this takes the rename path.
    fs::createDirectories(dir / "target", 0700);
    checkMove(dir, dir / "target");
}

TEST_F(FilesTest, MoveFileAcrossFileSystems) {
    char tmpl[] = "/dev/shm/marrowlink-fs-XXXXXX";
    if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
    const std::filesystem::path other = tmpl;
    // GTEST_SKIP returns from the test and TearDown clears only `dir`, so this guard removes the
    // second directory on each way out.
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{other};
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(dir.c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0);
    // Equal device numbers mean one file system, where the copying path would not be exercised.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as /tmp";
    checkMove(dir, other);
}

TEST_F(FilesTest, MoveFileMovesOnlyRegularFiles) {
    fs::writeNewFile(dir / "file", "x", 0600);
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_directory(dir / "sub");
    // The link leads to a regular file, so following it would let the move succeed; it must be
    // judged as a link.
    for (const char* name : {"link", "sub", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(fs::moveFile(dir / name, dir / "moved"), std::system_error);
        // exists() also reports directories and dangling links, so this rules out a destination of
        // another kind too.
        EXPECT_FALSE(fs::exists(dir / "moved"));
    }
    // The refused sources must still be there, with their kind unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
}

}  // namespace
