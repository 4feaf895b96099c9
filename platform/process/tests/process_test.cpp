/*
 * Tests process spawning, path lookup and scratch directories against the real system. The fixture
 * gives a test a fresh directory, where script() writes small shell programs for spawnQuiet to
 * run; what the child did is read from its exit status or from a file it wrote. The cases that
 * change TMPDIR or the umask alter the whole test process, so they put the old value back at the
 * end.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/process/child_process.h"
#include "platform/process/environment.h"

namespace platform::process {
namespace {

namespace fsys = std::filesystem;

// A directory of its own for each test, removed afterwards.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
        std::string pattern = (fsys::temp_directory_path() / "process-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // Removing entries needs write and search permission on dir_, so these are added back in
        // case a test took them away.
        fsys::permissions(dir_, fsys::perms::owner_all, fsys::perm_options::add, ignored);
        fsys::remove_all(dir_, ignored);
    }
    fsys::path script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        fsys::path path = dir_ / name;
        // The temporary stream closes at the end of this statement. A script still open for
        // writing could fail to start with ETXTBSY.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    static mode_t modeOf(const fsys::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The mask drops the file type and keeps the permission, set-ID and sticky bits.
        return st.st_mode & 07777;
    }
    fsys::path dir_;
};

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
    auto ok = ChildProcess::spawnQuiet(script("ok", "exit 0"), {}).wait();
    EXPECT_TRUE(ok.succeeded());

    auto failed = ChildProcess::spawnQuiet(script("fail", "exit 3"), {}).wait();
    EXPECT_TRUE(failed.exited());
    EXPECT_EQ(failed.exitCode(), 3);
    EXPECT_FALSE(failed.succeeded());

    // $$ is the shell's own pid, so the script dies from the signal and has no exit code.
    auto killed = ChildProcess::spawnQuiet(script("kill", "kill -TERM $$"), {}).wait();
    EXPECT_FALSE(killed.exited());
    EXPECT_EQ(killed.signal(), SIGTERM);
    EXPECT_FALSE(killed.succeeded());
}

TEST_F(ProcessTest, PassesArgumentsAndDiscardsOutput) {
    fsys::path record = dir_ / "record";
    // The script writes $0 and its arguments one per line, then checks that descriptors 1 and 2
    // are /dev/null. That check is its last command, so succeeded() carries the result. The printf
    // redirection applies to that command alone.
    auto core =
        script("args", "printf '%s\\n' \"$0\" \"$@\" > '" + record.string() +
                           "'\n"
                           "echo noise; echo noise >&2\n"
                           "[ /proc/$$/fd/1 -ef /dev/null ] && [ /proc/$$/fd/2 -ef /dev/null ]");
    auto status = ChildProcess::spawnQuiet(core, {"check", "-c", "a b"}).wait();
    EXPECT_TRUE(status.succeeded());
    std::ifstream in(record);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // "a b" on one line shows that an argument with a space is not split.
    EXPECT_EQ(all, core.string() + "\ncheck\n-c\na b\n");
}

// The error has to come from spawnQuiet itself, not later as an exit status from wait(). The
// second script exists but has no execute permission.
TEST_F(ProcessTest, StartFailuresThrow) {
    EXPECT_THROW(ChildProcess::spawnQuiet(dir_ / "missing", {}), std::system_error);
    EXPECT_THROW(ChildProcess::spawnQuiet(script("plain", "exit 0", 0644), {}), std::system_error);
}

TEST_F(ProcessTest, OwnerKillsAndReapsAChildNotWaitedFor) {
    pid_t pid;
    {
        // exec makes sleep take over the shell's pid; otherwise the kill would hit the shell and
        // leave sleep running.
        auto child = ChildProcess::spawnQuiet(script("hang", "exec sleep 600"), {});
        pid = child.pid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::kill(pid, 0), 0);
        // moved is destroyed before child and does the killing; child then holds -1 and does
        // nothing.
        ChildProcess moved(std::move(child));  // only the new owner reaps
    }
    errno = 0;
    // Signal 0 still succeeds on a zombie, so ESRCH proves that the child was reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);  // gone and reaped, not a zombie
}

TEST_F(ProcessTest, ExecutableFileTable) {
    fsys::create_directory(dir_ / "dir");
    // The link counts as executable because stat and access follow it to the script.
    fsys::create_symlink(script("target", "exit 0"), dir_ / "link");
    struct Case {
        fsys::path path;
        bool expected;
    };
    for (const auto& [path, expected] :
         {Case{script("exec", "exit 0"), true}, Case{script("noexec", "exit 0", 0644), false},
          Case{dir_ / "dir", false}, Case{dir_ / "missing", false}, Case{dir_ / "link", true}}) {
        EXPECT_EQ(isExecutableFile(path), expected) << path;
    }
}

TEST(BundleRoot, BundleExecutableOrOwnDirectory) {
    struct Case {
        fsys::path executable, root;
    };
    // The last two cases each have one of the two bundle directory names, which is not enough to
    // make a bundle.
    for (const auto& [executable, root] :
         {Case{"/Apps/Marrowlink.app/Contents/MacOS/Marrowlink", "/Apps/Marrowlink.app"},
          Case{"/usr/bin/tool", "/usr/bin"}, Case{"/opt/MacOS/tool", "/opt/MacOS"},
          Case{"/opt/Contents/bin/tool", "/opt/Contents/bin"}}) {
        EXPECT_EQ(bundleRootOf(executable), root) << executable;
    }
    // The test binary is expected to run outside a bundle, so its root is its own directory.
    EXPECT_EQ(bundleRoot(), fsys::read_symlink("/proc/self/exe").parent_path());
}

TEST(TemporaryDirectory, FollowsTmpdirElseTmp) {
    const char* saved = std::getenv("TMPDIR");
    // setenv may invalidate the pointer from getenv, so the text is copied; saved later tells only
    // whether the variable was set.
    std::string keep = saved ? saved : "";
    ::setenv("TMPDIR", "/var/somewhere", 1);
    EXPECT_EQ(temporaryDirectory(), "/var/somewhere");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(temporaryDirectory(), "/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temporaryDirectory(), "/tmp");
    if (saved) ::setenv("TMPDIR", keep.c_str(), 1);
}

TEST_F(ProcessTest, ScratchDirectoryIsPrivateAndLeavesNothing) {
    mode_t old = ::umask(0);  // the mode must not depend on the umask
    fsys::path path;
    {
        ScratchDirectory scratch(dir_ / "new" / "parent", "scratch");
        path = scratch.path();
        EXPECT_EQ(path, dir_ / "new" / "parent" / "scratch");
        EXPECT_EQ(modeOf(path), 0700u);
        // Parents created on the way get the same mode as the scratch directory.
        EXPECT_EQ(modeOf(dir_ / "new"), 0700u);
        fsys::create_directories(path / "a" / "b");
        std::ofstream(path / "a" / "b" / "file") << "x";
        // This file loses all permissions below, yet can be deleted, since unlinking depends on
        // the directory's permissions.
        std::ofstream(path / "top") << "x";
        ::chmod((path / "top").c_str(), 0);
    }
    ::umask(old);
    EXPECT_FALSE(fsys::exists(path));
    // The destructor removes the scratch directory itself, not the parents made for it.
    EXPECT_TRUE(fsys::exists(dir_ / "new" / "parent"));
}

TEST_F(ProcessTest, ScratchDirectoryRefusesAnExistingOneAndLeavesItAlone) {
    fsys::create_directory(dir_ / "taken");
    std::ofstream(dir_ / "taken" / "theirs") << "x";
    // The constructor throws before the object exists, so no destructor runs to delete the other
    // owner's files.
    EXPECT_THROW(ScratchDirectory(dir_, "taken"), std::system_error);
    EXPECT_TRUE(fsys::exists(dir_ / "taken" / "theirs"));
}

TEST_F(ProcessTest, ScratchDirectoryIgnoresRemovalErrors) {
    fsys::path path;
    {
        ScratchDirectory scratch(dir_, "gone");
        path = scratch.path();
        // The destructor finds nothing to delete and must still end quietly.
        fsys::remove(path);  // already gone when the owner ends
    }
    EXPECT_FALSE(fsys::exists(path));
}

}  // namespace
}  // namespace platform::process
