/*
 * Tests CoreCheck with fake cores, shell scripts written to the places where it looks for the real
 * program. The fixture points the bundle, working and temporary directories into a scratch tree of
 * its own. The scripts record how they were called or end in a chosen way, and the tests then look
 * at the record, the error thrown and what is left in the temporary directory. The last test uses
 * the real environment instead and is skipped where a core is installed.
 */
#include "model/core_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <system_error>
#include <thread>

#include "model/client_error.h"
#include "platform/process/environment.h"

namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::json;

// The messages are spelled out here, so a change of wording in the checked code makes these tests
// fail.
constexpr const char* kMissing = "应用缺少内核，请重新安装";
constexpr const char* kRejected = "线路参数未通过校验，请检查协议、密钥格式及高级参数";

// The paths are plain members, so a test can redirect one directory before calling the check.
struct FakeEnvironment : platform::process::Environment {
    fsys::path bundle, cwd, tmp;
    fsys::path bundleRoot() const override { return bundle; }
    fsys::path currentDirectory() const override { return cwd; }
    fsys::path temporaryDirectory() const override { return tmp; }
};

std::string readText(const fsys::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

class CoreCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp needs the six X at the end and overwrites them in place, hence a mutable string;
        // afterwards it holds the name of the directory created.
        std::string pattern = (fsys::temp_directory_path() / "core-check-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        env_.bundle = root_ / "App.app";
        env_.cwd = root_ / "work";
        env_.tmp = root_ / "tmp";
        // Only the temporary directory is made here. The bundle and working directories stay
        // missing until a test writes a core into them.
        fsys::create_directories(env_.tmp);
    }
    void TearDown() override { fsys::remove_all(root_); }

    fsys::path bundledCore() const { return env_.bundle / "Contents/Helpers/sing-box"; }
    fsys::path localCore() const { return env_.cwd / "core/sing-box"; }

    // A fake core: a shell script with `body`, at `path`.
    static void writeCore(const fsys::path& path, const std::string& body, mode_t mode = 0755) {
        fsys::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before anything runs it. The mode is set separately because a stream creates files
        // without the executable bit.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // Records its arguments, the file's and directory's modes and the file, then says `status`.
    std::string recordingCore(const std::string& name, int status = 0) const {
        // The record holds one item per line: the argument count, the arguments, then the two
        // modes. The script copies the configuration next to it because the check removes the
        // original. The chatter on both streams shows that output has no effect on the verdict.
        fsys::path record = root_ / name;
        return "r='" + record.string() +
               "'\n"
               "{ echo \"$#\"; printf '%s\\n' \"$@\"; stat -c %a \"$3\" \"$(dirname \"$3\")\"; } "
               "> \"$r\"\n"
               "cat \"$3\" > \"$r.json\"\n"
               "echo chatter; echo chatter >&2\n"
               "exit " +
               std::to_string(status);
    }
    bool ran(const std::string& name) const { return fsys::exists(root_ / name); }
    // Nothing of ours is left in the temporary directory.
    void expectTmpEmpty() const {
        // The streamed message is evaluated only on failure, when the directory has an entry for
        // the iterator to point at.
        EXPECT_TRUE(fsys::is_empty(env_.tmp)) << fsys::directory_iterator(env_.tmp)->path();
    }
    void expectClientError(const Node& node, const char* message) const {
        // Another type of exception is not caught here and fails the test through the framework.
        try {
            CoreCheck::validate(node, env_);
            ADD_FAILURE() << "no error";
        } catch (const ClientError& e) {
            EXPECT_EQ(e.message(), message);
        }
    }

    Node node_{{.name = "n", .host = "h.example", .password = "secret"}};
    fsys::path root_;
    FakeEnvironment env_;
};

TEST_F(CoreCheckTest, AcceptingCoreSeesAPrivateCompactDocument) {
    writeCore(bundledCore(), recordingCore("record"));
    // With a umask of 0, a file or directory created with default modes would be open to everyone,
    // so 600 and 700 below must have been asked for explicitly.
    mode_t old = ::umask(0);  // the modes may not rely on the caller's umask
    CoreCheck::validate(node_, env_);
    ::umask(old);

    std::istringstream record(readText(root_ / "record"));
    std::string count, check, dashC, file, fileMode, dirMode;
    std::getline(record, count);
    std::getline(record, check);
    std::getline(record, dashC);
    std::getline(record, file);
    std::getline(record, fileMode);
    std::getline(record, dirMode);
    EXPECT_EQ(count, "3");
    EXPECT_EQ(check, "check");
    EXPECT_EQ(dashC, "-c");
    // The fixed 4 and the [89AB] are the version and variant digits of a random UUID, here in
    // upper case.
    std::smatch match;
    EXPECT_TRUE(std::regex_match(
        file, match,
        std::regex(fsys::absolute(env_.tmp).string() +
                   "/marrowlink-validate-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                   "[0-9A-F]{12}/config\\.json")))
        << file;
    EXPECT_EQ(fileMode, "600");
    EXPECT_EQ(dirMode, "700");
    std::string written = readText(root_ / "record.json");
    // Comparing texts pins the compact form. The next line compares values with configuration()
    // called without arguments, so both calls must describe the same document.
    EXPECT_EQ(written, node_.configuration(8303, std::nullopt).dump());  // compact
    EXPECT_EQ(Json::parse(written), node_.configuration());
    expectTmpEmpty();
}

TEST_F(CoreCheckTest, PrefersTheBundledCore) {
    // Both cores can run, so only the search order decides which record appears.
    writeCore(bundledCore(), recordingCore("bundled"));
    writeCore(localCore(), recordingCore("local"));
    CoreCheck::validate(node_, env_);
    EXPECT_TRUE(ran("bundled"));
    EXPECT_FALSE(ran("local"));
    EXPECT_EQ(CoreCheck::locateCore(env_), bundledCore());
}

TEST_F(CoreCheckTest, FallsBackToTheWorkingDirectory) {
    // Mode 0 stands for no bundled file at all, 0644 for one that is present but not executable.
    for (mode_t bundledMode : {mode_t{0}, mode_t{0644}}) {
        fsys::remove_all(env_.bundle);
        if (bundledMode) writeCore(bundledCore(), recordingCore("bundled"), bundledMode);
        writeCore(localCore(), recordingCore("local"));
        CoreCheck::validate(node_, env_);
        EXPECT_TRUE(ran("local"));
        EXPECT_FALSE(ran("bundled"));
        // Without this the second round would find the first round's record and pass even if the
        // local core had not run.
        fsys::remove(root_ / "local");
        expectTmpEmpty();
    }
}

TEST_F(CoreCheckTest, NoExecutableCoreCreatesNothing) {
    // The directory is missing on purpose: if the check made its scratch space before looking for
    // a core, it would appear.
    env_.tmp = root_ / "tmp-not-there-yet";
    writeCore(bundledCore(), "exit 0", 0644);
    fsys::create_directories(localCore());  // a directory is no executable file
    expectClientError(node_, kMissing);
    EXPECT_FALSE(fsys::exists(env_.tmp));
    EXPECT_FALSE(CoreCheck::locateCore(env_));
}

TEST_F(CoreCheckTest, RejectingOrKilledCoreFailsAndLeavesNothing) {
    // Covers ordinary failure statuses as well as death by signal, where there is no exit status
    // and the result must still not count as success. In the script, $$ is the shell's own process
    // ID.
    for (const char* body : {"exit 1", "exit 255", "kill -KILL $$", "kill -SEGV $$"}) {
        writeCore(bundledCore(), std::string("echo noise; echo noise >&2\n") + body);
        expectClientError(node_, kRejected);
        expectTmpEmpty();
    }
}

TEST_F(CoreCheckTest, CoreThatCannotStartPassesTheErrorOnAndLeavesNothing) {
    fsys::create_directories(bundledCore().parent_path());
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    std::ofstream(bundledCore()) << "\x7f"
                                    "ELF garbage";  // executable bit, no format
    ::chmod(bundledCore().c_str(), 0755);
    // A core that cannot be started is a system error, kept apart from the ClientError for a
    // rejected node.
    EXPECT_THROW(CoreCheck::validate(node_, env_), std::system_error);
    expectTmpEmpty();
}

TEST_F(CoreCheckTest, UnserialisableDocumentLeavesNothing) {
    writeCore(bundledCore(), recordingCore("record"));
    Node broken = node_;
    broken.host = "\xff\xfe";  // no UTF-8: JSON cannot hold it
    // The bytes go into the JSON value without complaint and fail only when it is turned into
    // text, which has to happen before the core starts.
    EXPECT_THROW(CoreCheck::validate(broken, env_), nlohmann::json::type_error);
    EXPECT_FALSE(ran("record"));
    expectTmpEmpty();
}

TEST_F(CoreCheckTest, UncreatableScratchDirectoryPassesTheErrorOn) {
    writeCore(bundledCore(), recordingCore("record"));
    // A regular file takes the place of the temporary directory, so no directory can be created
    // under it.
    env_.tmp = root_ / "a-file";
    std::ofstream(env_.tmp) << "x";
    // Filesystem errors derive from std::system_error, so this accepts them too.
    EXPECT_THROW(CoreCheck::validate(node_, env_), std::system_error);
    EXPECT_FALSE(ran("record"));
}

TEST_F(CoreCheckTest, HangingCoreBlocksOnlyItsCaller) {
    fsys::path release = root_ / "release";
    // The script waits for a file that the test creates, so the test and not a time limit decides
    // when this core ends.
    writeCore(bundledCore(), "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done");
    std::exception_ptr hungError;
    std::thread hung([&] {
        try {
            CoreCheck::validate(node_, env_);
        } catch (...) {
            // An exception leaving the thread's function would end the whole program, so it is
            // kept and examined after the join.
            hungError = std::current_exception();
        }
    });
    // Another check runs to its end while the first is still waiting for its core.
    FakeEnvironment other = env_;
    // Only the copy is changed, as the thread is still using env_. Its own bundle path also keeps
    // the waiting script from being overwritten.
    other.bundle = root_ / "Other.app";
    other.tmp = root_ / "other-tmp";
    writeCore(other.bundle / "Contents/Helpers/sing-box", "exit 0");
    EXPECT_NO_THROW(CoreCheck::validate(node_, other));
    // The test did not create this directory, and is_empty throws for a missing path, so passing
    // shows that the check created it and cleaned up inside.
    EXPECT_TRUE(fsys::is_empty(other.tmp));
    // Shows that the first core was still waiting when the second check finished.
    EXPECT_FALSE(fsys::exists(release));
    std::ofstream(release) << "go";
    // The join must come before hungError is read, since the thread may write it until then.
    hung.join();
    EXPECT_FALSE(hungError);
    expectTmpEmpty();
}

TEST(NodeValidateCore, UsesThisMachine) {
    // The test binary's bundle root is its own directory, which holds no core.
    auto core = fsys::read_symlink("/proc/self/exe").parent_path() / "Contents/Helpers/sing-box";
    // With a core in either place the check would run it and the expected message would not come.
    if (fsys::exists(core) || fsys::exists(fsys::current_path() / "core/sing-box"))
        GTEST_SKIP() << "a core is installed here";
    Node node({.name = "n", .host = "h", .password = "p"});
    try {
        node.validateCore();
        ADD_FAILURE() << "no error";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.message(), kMissing);
    }
}

}  // namespace
