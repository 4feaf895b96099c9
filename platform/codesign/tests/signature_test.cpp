/*
 * Exercises appended code signatures end to end, first on files and then on live processes. The
 * file tests sign a copy of a small program, alter bytes, keys or paths, and compare the kind of
 * CodeSignError with the one expected. The process tests start signed copies as uid 1500, then
 * swap, delete, exec or mount over the executable between checks, so that remembered verifications
 * are tested along with fresh ones. Those need root and are skipped without it; the ones with a
 * private mount namespace are also skipped where none can be made.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/codesign/code.h"
#include "platform/codesign/code_signing.h"
#include "platform/codesign/errors.h"
#include "platform/codesign/signing/signer.h"
#include "platform/codesign/signing/signing_key.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/fs/files.h"

namespace platform::codesign {
namespace {

using Kind = CodeSignError::Kind;
namespace t = testing;

// 18 characters, so a block signed with it takes 2 + 18 + 96 = 116 bytes, and with the 28-byte
// trailer signing adds 144 bytes to the program.
constexpr const char* kId = "com.marrowlink.mac";

// Runs `action` and returns the kind of CodeSignError it threw; fails the test otherwise.
std::optional<Kind> errorKind(const std::function<void()>& action) {
    try {
        action();
    } catch (const CodeSignError& error) {
        // An exception of another type is not caught here: it leaves the test body, and GoogleTest
        // reports it as a failure.
        return error.kind();
    }
    // Nothing was thrown. Callers compare with std::nullopt to assert that a check passed.
    return std::nullopt;
}

// Gives each test its own unsigned program and two unrelated signing keys. Tests sign `program`
// themselves, and `original` keeps its unsigned bytes as the reference for hashes and offsets.
class Signing : public ::testing::Test {
  protected:
    Signing() {
        t::copyTestProgram(program);
        original = fs::readFile(program);
    }

    // Opens the path afresh and uses the verification without memory, so each call judges the
    // bytes the file holds now.
    SigningInfo verifyAt(const std::filesystem::path& path) {
        return verifySignature(Code::atPath(path));
    }
    // A signed copy of the test program with other bytes written over it.
    std::filesystem::path withBytes(const std::string& name, const std::string& bytes) {
        std::filesystem::path path = dir / name;
        fs::writeFileAtomic(path, bytes, 0755);
        return path;
    }

    // Declared first because `program` is built from it; for the same reason it is destroyed last,
    // taking along every file the test put there.
    t::TempDir dir;
    std::filesystem::path program = dir / "client";
    std::string original;
    std::string keyA = t::newEd25519KeyPem();
    std::string keyB = t::newEd25519KeyPem();
};

TEST_F(Signing, SignedCodeVerifiesToWhatWasSignedAndStillRuns) {
    SigningInfo signedInfo = sign(program, keyA, kId);
    SigningInfo info = verifyAt(program);
    EXPECT_EQ(info.identifier, kId);
    EXPECT_EQ(info.signer, SigningKey::fromPem(keyA).publicKey());
    // The hash covers only the bytes before the signature block, so signing must leave it equal to
    // the hash of the unsigned program.
    EXPECT_EQ(info.cdhash, sha256(original));
    EXPECT_EQ(info.cdhash, signedInfo.cdhash);
    EXPECT_TRUE(Requirement::designated(info).satisfiedBy(info));
    EXPECT_EQ(fs::readFile(program).substr(0, original.size()), original);

    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // Signing replaces the file, so the mode has to be carried over; a lost execute bit would show
    // here.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The caller's own ids are passed, so this part runs without root.
    t::ChildProcess child(program, {"5"}, ::geteuid(), ::getegid());
    EXPECT_GT(child.pid(), 0);
}

TEST_F(Signing, SigningAgainReplacesTheEarlierSignature) {
    sign(program, keyA, kId);
    std::size_t onceSigned = fs::readFile(program).size();
    sign(program, keyB, "com.other");
    // The new block must take the place of the old one. "com.other" has 9 characters against 18,
    // so the file shrinks by 9 bytes; a second block stacked on the first would make it grow by 2
    // + 9 + 96 + 28 = 135.
    EXPECT_EQ(fs::readFile(program).size(), onceSigned - std::strlen(kId) + 9);
    SigningInfo info = verifyAt(program);
    EXPECT_EQ(info.identifier, "com.other");
    EXPECT_EQ(info.signer, SigningKey::fromPem(keyB).publicKey());
    EXPECT_EQ(info.cdhash, sha256(original));
}

// Each case breaks one part of a well-signed file. What matters is the kind of refusal: a file
// that still ends in the magic but does not check out is invalidSignature, while one that does not
// end in the magic counts as notSigned.
TEST_F(Signing, DamagedOrForgedCodeIsRefused) {
    sign(program, keyA, kId);
    const std::string good = fs::readFile(program);
    const std::size_t trailer = good.size() - kTrailerSize;
    const std::size_t block = original.size();  // version byte
    // Counted from the block's start, the identifier is at 2, the key at 2 + 18 = 20, the
    // signature at 52 and the trailer at 116.
    const std::size_t idAt = block + 2, keyAt = idAt + std::strlen(kId), sigAt = keyAt + 32;
    // Signed with the same identifier, so its key lies at the same offset and can be spliced in
    // without moving any other field.
    std::string otherKeySigned = [&] {
        std::filesystem::path other = dir / "other";
        t::copyTestProgram(other);
        sign(other, keyB, kId);
        return fs::readFile(other);
    }();

    // Toggling the lowest bit is sure to change the byte and keeps the file's length, so every
    // later offset still holds.
    auto flip = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // Overwrites the trailer's length field, most significant byte first. For example, 117 is
    // written as 00 00 00 75.
    auto withLength = [&](std::uint32_t length) {
        std::string bytes = good;
        for (int i = 0; i < 4; ++i)
            bytes[trailer + i] = static_cast<char>(length >> (24 - 8 * i));
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    // Some cases stay well-formed on purpose. Flipping identifier byte 4 turns 'm' into 'l', still
    // a permitted character, so only the signature can expose it. Flipping the identifier length
    // makes 18 into 19, which no longer fits a block of 116 bytes. Cutting 10 signature bytes
    // leaves the length at 116, so the block would seem to begin 10 bytes inside the code.
    const Case cases[] = {
        {"one code byte changed", flip(original.size() / 2), Kind::invalidSignature},
        {"first code byte changed", flip(0), Kind::invalidSignature},
        {"identifier changed in the block", flip(idAt + 4), Kind::invalidSignature},
        {"public key swapped for another signer's",
         good.substr(0, keyAt) + otherKeySigned.substr(keyAt, 32) + good.substr(sigAt),
         Kind::invalidSignature},
        {"signature byte changed", flip(sigAt + 10), Kind::invalidSignature},
        {"version changed", flip(block), Kind::invalidSignature},
        {"identifier length changed", flip(block + 1), Kind::invalidSignature},
        {"block cut in the middle", good.substr(0, sigAt) + good.substr(sigAt + 10),
         Kind::invalidSignature},
        {"length zero", withLength(0), Kind::invalidSignature},
        {"length huge", withLength(0xFFFFFFFF), Kind::invalidSignature},
        {"length one too many", withLength(static_cast<std::uint32_t>(trailer - block + 1)),
         Kind::invalidSignature},
        {"trailer alone", good.substr(trailer), Kind::invalidSignature},
        {"magic alone", std::string(kSignatureMagic), Kind::invalidSignature},
        {"magic after part of a length", "\0\0\x63" + std::string(kSignatureMagic),
         Kind::invalidSignature},
        {"truncated by one byte", good.substr(0, good.size() - 1), Kind::notSigned},
        {"bytes after the trailer", good + "x", Kind::notSigned},
        {"never signed", original, Kind::notSigned},
        {"empty file", "", Kind::notSigned},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index gives each case a file of its own.
        auto path = withBytes("case" + std::to_string(index++), c.bytes);
        EXPECT_EQ(errorKind([&] { verifyAt(path); }), c.kind);
    }
    // Too short for a trailer, yet ending in the magic: a truncated block, not unsigned code.
    for (std::size_t before = 0; before < 4; ++before) {
        // Gives 24 to 27 bytes, all short of the 28-byte trailer. Parsing from memory covers these
        // lengths without writing files.
        std::string bytes = std::string(before, 'x') + std::string(kSignatureMagic);
        EXPECT_EQ(errorKind([&] { parseAppendedSignature(bytes); }), Kind::invalidSignature)
            << before;
    }
}

TEST_F(Signing, AnotherKeyOrIdentifierDoesNotMeetTheDesignatedRequirement) {
    SigningInfo reference = sign(program, keyA, kId);
    Requirement designated = Requirement::designated(reference);

    std::filesystem::path otherKey = dir / "other-key", otherId = dir / "other-id";
    t::copyTestProgram(otherKey);
    t::copyTestProgram(otherId);
    sign(otherKey, keyB, kId);
    // The reference identifier is a prefix of this one, so a comparison that stopped at the
    // shorter length would wrongly accept it.
    sign(otherId, keyA, "com.marrowlink.macx");
    EXPECT_TRUE(designated.satisfiedBy(verifyAt(program)));
    EXPECT_FALSE(designated.satisfiedBy(verifyAt(otherKey)));
    EXPECT_FALSE(designated.satisfiedBy(verifyAt(otherId)));
}

TEST_F(Signing, BundleMeansItsMainExecutable) {
    std::filesystem::path bundle = dir / "Client.app";
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    t::copyTestProgram(bundle / "Contents" / "MacOS" / "Client");
    // Signing resolves the bundle by the same rule as verifying, so the signature goes onto
    // Contents/MacOS/Client.
    sign(bundle, keyA, kId);
    EXPECT_EQ(verifyAt(bundle).cdhash, sha256(original));
    // With a trailing slash the path's last component is empty, yet the bundle's name must still
    // be found.
    EXPECT_EQ(verifyAt(bundle.string() + "/").identifier, kId);
    EXPECT_EQ(verifyAt(bundle / "Contents" / "MacOS" / "Client").identifier, kId);

    // "Other.app" calls for Contents/MacOS/Other. Only "Client" exists there, and it must not be
    // picked up instead.
    std::filesystem::path misnamed = dir / "Other.app";
    std::filesystem::create_directories(misnamed / "Contents" / "MacOS");
    t::copyTestProgram(misnamed / "Contents" / "MacOS" / "Client");
    EXPECT_EQ(errorKind([&] { Code::atPath(misnamed); }), Kind::noCode);
    EXPECT_EQ(errorKind([&] { Code::atPath(dir.path()); }), Kind::noCode);
    EXPECT_EQ(errorKind([&] { Code::atPath(dir / "missing"); }), Kind::noCode);
    EXPECT_EQ(errorKind([&] { Code::atPath(""); }), Kind::noCode);
    EXPECT_EQ(errorKind([&] { sign(misnamed, keyA, kId); }), Kind::noCode);
}

TEST_F(Signing, SigningRefusesBadKeysIdentifiersAndDamagedSignatures) {
    EXPECT_EQ(errorKind([&] { sign(program, t::newRsaKeyPem(), kId); }), Kind::badKey);
    EXPECT_EQ(errorKind([&] { sign(program, "not a key", kId); }), Kind::badKey);
    EXPECT_EQ(errorKind([&] { sign(program, keyA.substr(0, keyA.size() / 2), kId); }),
              Kind::badKey);
    // Covers the empty name, a space, the quote that would end the string in requirement text, a
    // non-ASCII letter, and 256 characters, one more than the limit. Only a refusal is asserted,
    // not its kind.
    for (std::string id : {std::string(), std::string("a b"), std::string("a\"b"), std::string("é"),
                           std::string(256, 'a')}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(errorKind([&] { sign(program, keyA, id); }).has_value());
    }
    // None of the refused attempts above may have touched the program.
    EXPECT_EQ(fs::readFile(program), original);

    sign(program, keyA, kId);
    std::string damaged = fs::readFile(program);
    // The length's most significant byte becomes 0x7f, so 116 reads as 0x7F000074, far beyond the
    // 353 bytes a block can have. Signing must refuse such a file rather than guess where its code
    // ends.
    damaged[damaged.size() - kTrailerSize] = '\x7f';  // absurd block length
    auto path = withBytes("damaged", damaged);
    EXPECT_EQ(errorKind([&] { sign(path, keyA, kId); }), Kind::invalidSignature);
}

// A changed byte must be noticed even when the size and modification time are put back: the
// change time still moves.
TEST_F(Signing, RememberedVerificationIsDroppedWhenTheFileChanges) {
    sign(program, keyA, kId);
    // A file whose change time is not yet in the past is verified afresh every time, so without
    // this wait there might be no remembered entry to drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // change time in the past
    VerifiedSignatures verified;
    SigningInfo first = verified.verify(Code::atPath(program));
    EXPECT_EQ(verified.verify(Code::atPath(program)).cdhash, first.cdhash);

    struct stat before {};
    ASSERT_EQ(::stat(program.c_str(), &before), 0);
    {
        // Writes in place rather than replacing the file, so device, inode and size stay the same.
        // With the modification time restored below, only the change time is left to give the edit
        // away.
        UniqueFd fd(::open(program.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        char byte = static_cast<char>(original[100] ^ 0x40);
        ASSERT_EQ(::pwrite(fd.get(), &byte, 1, 100), 1);
        timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
    EXPECT_EQ(errorKind([&] { verified.verify(Code::atPath(program)); }), Kind::invalidSignature);
}

// A client started in a mount namespace of its own (private, so nothing mounted in it reaches
// the host): the child runs `setUp` there (after the fork, so async-signal-safe calls only;
// false fails it), then runs `client` as user 1500. Killed and reaped on destruction.
class ClientInOwnMountNamespace {
  public:
    // Returns once the outcome is known. The child either execs, which closes its end of the pipe,
    // or writes the number of the step it reached and exits.
    ClientInOwnMountNamespace(const std::string& client, const std::function<bool()>& setUp) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // Both ends close on exec, so a successful exec shows up in the parent as end of file.
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            char* const argv[] = {const_cast<char*>("client"), const_cast<char*>("30"), nullptr};
            // Counts completed steps: 0 means unshare failed, 1 making the mounts private, 2
            // `setUp`, and 3 dropping to user 1500 or the exec itself. Groups go before the user
            // id, because after setuid the child could no longer change them.
            int stage = 0;
            if (::unshare(CLONE_NEWNS) == 0 && ++stage &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && ++stage &&
                setUp() && ++stage && ::setgroups(0, nullptr) == 0 && ::setgid(1500) == 0 &&
                ::setuid(1500) == 0)
                ::execv(client.c_str(), argv);
            (void)!::write(writeEnd.get(), &stage, sizeof stage);
            ::_exit(127);
        }
        // The parent must drop its own write end first; while it stayed open, the read below would
        // never see end of file after a successful exec.
        writeEnd.reset();
        if (pid_ > 0 && ::read(readEnd.get(), &failedStage_, sizeof failedStage_) <= 0)
            failedStage_ = -1;  // the exec closed the pipe: the client runs
    }
    ~ClientInOwnMountNamespace() {
        // When the pipe or the fork failed, pid_ is -1, and kill(-1) would signal every process
        // the caller may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same pid a second time, when it might already belong to
    // another process.
    ClientInOwnMountNamespace(const ClientInOwnMountNamespace&) = delete;
    ClientInOwnMountNamespace& operator=(const ClientInOwnMountNamespace&) = delete;

    pid_t pid() const { return pid_; }
    // -1 once the client runs; 0 when there are no mount namespaces here; otherwise the step of
    // the set-up that failed.
    int failedStage() const { return pid_ > 0 ? failedStage_ : 99; }

  private:
    pid_t pid_ = -1;
    int failedStage_ = 99;
};

// Adds a signed program and the process-side checker to the fixture. Children run as uid 1500,
// which only root can arrange.
class RunningCode : public Signing {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test sees the placeholder
        // requirement below.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the code as another user";
        designated = Requirement::designated(sign(program, keyA, kId));
    }

    // Makes a new guest for each call, so nothing a guest remembers about its path carries over.
    // Verified signatures do, since they live in `signing`.
    std::optional<Kind> check(pid_t pid) {
        return errorKind([&] { signing.guestCode(pid)->checkValidity(designated); });
    }

    ProcCodeSigning signing;
    // Requirement has no default constructor, so this holds a placeholder until SetUp assigns the
    // real one.
    Requirement designated = Requirement::compile("identifier \"x\"");
};

TEST_F(RunningCode, SignedProcessMeetsItsRequirementAgainAndAgain) {
    t::ChildProcess child(program, {"30"}, 1500, 1500);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(check(child.pid()), std::nullopt);
    // The first round may run while the file's change time is too recent to be remembered. After
    // the wait, the second round can be answered from memory and must agree.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(check(child.pid()), std::nullopt);
}

TEST_F(RunningCode, ProcessOfOtherCodeIsRefused) {
    std::filesystem::path unsignedCopy = dir / "unsigned", otherKey = dir / "other-key";
    t::copyTestProgram(unsignedCopy);
    t::copyTestProgram(otherKey);
    sign(otherKey, keyB, kId);
    t::ChildProcess plain(unsignedCopy, {"30"}, 1500, 1500);
    t::ChildProcess foreign(otherKey, {"30"}, 1500, 1500);
    EXPECT_EQ(check(plain.pid()), Kind::notSigned);
    // This copy is validly signed with the right identifier, so it gets as far as the requirement,
    // whose key hash rejects it.
    EXPECT_EQ(check(foreign.pid()), Kind::requirementNotMet);
    EXPECT_EQ(check(::getpid()), Kind::notSigned);  // the test binary itself
}

TEST_F(RunningCode, ProcessWhoseExecutableWasReplacedOrDeletedIsRefused) {
    std::filesystem::path replacement = dir / "replacement";
    t::copyTestProgram(replacement);
    sign(replacement, keyA, kId);  // even a validly signed replacement
    t::ChildProcess replaced(program, {"30"}, 1500, 1500);
    ASSERT_EQ(check(replaced.pid()), std::nullopt);
    // The rename gives the name to another file, while the running process keeps the old one. Both
    // carry the same key and identifier, so only the check against the disk can refuse.
    std::filesystem::rename(replacement, program);
    EXPECT_EQ(check(replaced.pid()), Kind::changedOnDisk);

    // `program` is now the replacement, itself validly signed, so this child passes until its file
    // is removed.
    t::ChildProcess deleted(program, {"30"}, 1500, 1500);
    ASSERT_EQ(check(deleted.pid()), std::nullopt);
    std::filesystem::remove(program);
    EXPECT_EQ(check(deleted.pid()), Kind::changedOnDisk);
}

// Sandboxed launchers run the client from a mount of their own that the daemon cannot see. The
// child enters a mount namespace of its own (nothing changes outside it), mounts a tmpfs, writes
// the signed client there and runs it as the console user would.
TEST_F(RunningCode, SignedClientInItsOwnMountNamespaceIsJudgedByTheFileItRuns) {
    const std::filesystem::path mountPoint = dir / "private";
    std::filesystem::create_directory(mountPoint);
    const std::string client = (mountPoint / "client").string();
    // Read before the fork, since the child must not allocate memory while it sets up.
    const std::string bytes = fs::readFile(program);
    ClientInOwnMountNamespace started(client, [&] {
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
        int out = ::open(client.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        const bool written = out >= 0 && ::write(out, bytes.data(), bytes.size()) ==
                                             static_cast<ssize_t>(bytes.size());
        // Must be closed before the exec: Linux refuses to execute a file that is still open for
        // writing, and close-on-exec would act too late.
        if (out >= 0) ::close(out);
        return written;
    });
    if (started.failedStage() == 0) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(started.failedStage(), -1) << "the private client did not start";
    const pid_t pid = started.pid();
    // The host must see an empty directory here; otherwise the checks below could pass by using
    // the host's path.
    ASSERT_FALSE(std::filesystem::exists(client)) << "the private mount leaked to the host";

    EXPECT_EQ(check(pid), std::nullopt);
    EXPECT_EQ(check(pid), std::nullopt);  // and again, from what was remembered

    // Replaced inside the client's own namespace, reached here through its root.
    const std::filesystem::path inside =
        "/proc/" + std::to_string(pid) + "/root" + mountPoint.string();
    // Holds the same signed bytes, so the refusal can only come from the path leading to a
    // different file.
    fs::writeFileAtomic(inside / "replacement", bytes, 0755);
    std::filesystem::rename(inside / "replacement", inside / "client");
    EXPECT_EQ(check(pid), Kind::changedOnDisk);
}

// A process held by its guest is judged by what it runs at each check: after an exec of
// unsigned code the very next check refuses it.
TEST_F(RunningCode, HeldProcessThatExecsOtherCodeIsRefusedAtTheNextCheck) {
    const std::filesystem::path shell = dir / "shell", unsignedCopy = dir / "unsigned",
                                go = dir / "go";
    fs::writeNewFile(shell, fs::readFile("/bin/sh"), 0755);
    const Requirement shellRequirement = Requirement::designated(sign(shell, keyA, kId));
    t::copyTestProgram(unsignedCopy);
    ASSERT_EQ(::mkfifo(go.c_str(), 0666), 0);
    // The mode given to mkfifo is cut by the umask; chmod sets it exactly, so that user 1500 can
    // open the FIFO.
    ASSERT_EQ(::chmod(go.c_str(), 0666), 0);
    // Waits for a line on the FIFO, then becomes the unsigned program.
    t::ChildProcess child(
        shell, {"-c", "read line < \"$0\"; exec \"$1\" 30", go.string(), unsignedCopy.string()},
        1500, 1500);
    // One guest is kept across the exec: the pid and the process stay the same, and only the
    // executable changes.
    auto guest = signing.guestCode(child.pid());
    auto checkGuest = [&] { return errorKind([&] { guest->checkValidity(shellRequirement); }); };
    ASSERT_EQ(checkGuest(), std::nullopt);
    ASSERT_EQ(checkGuest(), std::nullopt);

    UniqueFd writer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writer && std::chrono::steady_clock::now() < deadline) {
        // A non-blocking open for writing fails while no reader has the FIFO open, so success
        // shows that the shell is waiting. A blocking open could hang the test if the shell had
        // died.
        writer.reset(::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!writer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writer) << "the shell never opened the FIFO";
    ASSERT_EQ(::write(writer.get(), "\n", 1), 1);
    writer.reset();
    const std::string exe = "/proc/" + std::to_string(child.pid()) + "/exe";
    std::error_code error;
    // The write returns before the shell has acted on it, so wait until the exe link names the new
    // program. Checking earlier could still judge the shell.
    while (std::filesystem::read_symlink(exe, error) != unsignedCopy &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::filesystem::read_symlink(exe, error), unsignedCopy) << "no exec seen";

    EXPECT_EQ(checkGuest(), Kind::notSigned);
}

// What the process's own view of its path shows and its file's status does not: a mount over
// the directory it was started from, made in its mount namespace after it was found valid.
TEST_F(RunningCode, HeldProcessWhosePathIsMountedOverIsRefusedAtTheNextCheck) {
    const std::filesystem::path shadowed = dir / "shadowed";
    std::filesystem::create_directory(shadowed);
    ASSERT_EQ(::chmod(shadowed.c_str(), 0755), 0);
    const std::filesystem::path client = shadowed / "client";
    fs::writeNewFile(client, fs::readFile(program), 0755);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // change time in the past
    // The client gets its own namespace but no mounts yet, so at first its path leads to the same
    // file as on the host.
    ClientInOwnMountNamespace started(client.string(), [] { return true; });
    if (started.failedStage() == 0) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(started.failedStage(), -1) << "the client did not start";
    const pid_t pid = started.pid();

    auto guest = signing.guestCode(pid);
    // Two checks are needed to reach the short path. The first verifies the signature, the second
    // finds it remembered and records the path it looked up, and the last check below starts from
    // that record with the file's status unchanged.
    ASSERT_EQ(errorKind([&] { guest->checkValidity(designated); }), std::nullopt);
    ASSERT_EQ(errorKind([&] { guest->checkValidity(designated); }), std::nullopt);

    // A tmpfs over the directory, holding a copy at the same name, in the client's namespace
    // only (entered by a child of ours; the host's mounts stay as they are).
    const std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
    const std::string bytes = original;  // unsigned: tells the two files apart
    // The child enters the client's namespace in place of the test process, which stays in its
    // own. It leaves by _exit with a different code for each failed step, so it never returns into
    // GoogleTest.
    const pid_t mounter = ::fork();
    ASSERT_GE(mounter, 0);
    if (mounter == 0) {
        int nsFd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNS) != 0) ::_exit(2);
        if (::mount("tmpfs", shadowed.c_str(), "tmpfs", 0, "mode=0755") != 0) ::_exit(3);
        int out = ::open(client.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (out < 0 ||
            ::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(mounter, &status, 0), mounter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mount step failed";
    // The host must still see the signed file; the mounted copy is unsigned, so equal contents
    // would mean the mount had escaped.
    ASSERT_NE(fs::readFile(client), bytes) << "the mount leaked to the host";

    // The running file is neither deleted nor altered, so its remembered verification still holds.
    // The refusal has to come from looking up the path again inside the client's namespace.
    EXPECT_EQ(errorKind([&] { guest->checkValidity(designated); }), Kind::changedOnDisk);
}

TEST_F(RunningCode, PidThatNamesNoProcessIsRefused) {
    t::ChildProcess child(program, {"30"}, 1500, 1500);
    pid_t pid = child.pid();
    // A guest holds its process rather than the bare pid, so the two checks below fail
    // differently: a new look-up finds no process, while the held one reports that its process is
    // gone.
    auto guest = signing.guestCode(pid);  // opened while alive ...
    child.stop();
    EXPECT_EQ(errorKind([&] { signing.guestCode(pid); }), Kind::noCode);
    // ... and checked after the process is gone
    EXPECT_EQ(errorKind([&] { guest->checkValidity(designated); }), Kind::changedOnDisk);
    // Zero and negative numbers name no single process, and 0x7FFFFFFF lies above the highest pid
    // Linux assigns, so none of these can happen to exist.
    for (pid_t bad : {0, -1, -4242, 0x7FFFFFFF})
        EXPECT_EQ(check(bad), Kind::noCode);
}

}  // namespace
}  // namespace platform::codesign
