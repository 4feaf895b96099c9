#include "platform/fs/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace fs = platform::fs;

namespace {

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/marrowlink-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::filesystem::path dir;
};

TEST_F(FilesTest, CreateDirectoriesIgnoresUmaskAndKeepsExisting) {
    mode_t old = ::umask(0);
    fs::createDirectories(dir / "a" / "b", 0700);
    ::umask(old);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
    fs::setMode(dir / "a" / "b", 0755);
    fs::createDirectories(dir / "a" / "b", 0700);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0755u);
}

TEST_F(FilesTest, CreateDirectoriesOverAFileFails) {
    fs::writeNewFile(dir / "f", "x", 0600);
    EXPECT_THROW(fs::createDirectories(dir / "f", 0700), std::system_error);
}

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
    fs::writeFileAtomic(dir / "j", "old", 0644);
    fs::writeFileAtomic(dir / "j", "new", 0600);
    EXPECT_EQ(fs::readFile(dir / "j"), "new");
    EXPECT_EQ(modeOf(dir / "j"), 0600u);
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
    EXPECT_THROW(fs::writeFileAtomic(dir / "no" / "j", "x", 0600), std::system_error);
    EXPECT_THROW(fs::removeFile(dir / "missing"), std::system_error);
    fs::writeNewFile(dir / "big", std::string(100, 'x'), 0600);
    EXPECT_THROW(fs::readFile(dir / "big", 99), std::system_error);
    EXPECT_THROW(fs::writeNewFile(dir / "big", "y", 0600), std::system_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::exists(dir / "big"));
}

// Moves into `target` (empty) and checks what the contract promises.
void checkMove(const std::filesystem::path& source, const std::filesystem::path& target) {
    auto entries = [](const std::filesystem::path& d) {
        int n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d))
            ++n;
        return n;
    };
    fs::writeNewFile(source / "from", "journal", 0600);
    fs::writeNewFile(target / "taken", "earlier", 0644);
    try {
        fs::moveFile(source / "from", target / "taken");
        ADD_FAILURE() << "replaced an existing file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    EXPECT_EQ(fs::readFile(source / "from"), "journal");
    EXPECT_EQ(fs::readFile(target / "taken"), "earlier");
    EXPECT_EQ(entries(target), 1);  // no copy left behind

    fs::moveFile(source / "from", target / "to");
    EXPECT_EQ(fs::readFile(target / "to"), "journal");
    struct stat st {};
    ASSERT_EQ(::stat((target / "to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(source / "from"));
    EXPECT_EQ(entries(target), 2);
}

TEST_F(FilesTest, MoveFileWithinAFileSystem) {
    fs::createDirectories(dir / "target", 0700);
    checkMove(dir, dir / "target");
}

TEST_F(FilesTest, MoveFileAcrossFileSystems) {
    char tmpl[] = "/dev/shm/marrowlink-fs-XXXXXX";
    if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
    const std::filesystem::path other = tmpl;
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{other};
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(dir.c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as /tmp";
    checkMove(dir, other);
}

TEST_F(FilesTest, MoveFileMovesOnlyRegularFiles) {
    fs::writeNewFile(dir / "file", "x", 0600);
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_directory(dir / "sub");
    for (const char* name : {"link", "sub", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(fs::moveFile(dir / name, dir / "moved"), std::system_error);
        EXPECT_FALSE(fs::exists(dir / "moved"));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
}

}  // namespace
