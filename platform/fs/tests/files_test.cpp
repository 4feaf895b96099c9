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
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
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

}  // namespace
