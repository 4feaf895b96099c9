/*
 * Puts the trust decision about a client process through real child processes, signed copies of a
 * test program and a requirement file, and shows what turns the answer to no. The fixture signs
 * one client, writes the requirement it meets and seats its user at a fake console; a test then
 * changes one of these and asks again. Some tests hold a client object across decisions, or swap
 * in fake code signing to reuse a pid and count lookups. Root is needed because children run under
 * other uids and files are given to other owners.
 */
#include "service/client_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/codesign/requirement.h"
#include "platform/codesign/signing/signer.h"
#include "platform/codesign/testing/fake_code_signing.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/fs/files.h"

namespace {

namespace t = platform::codesign::testing;
namespace fs = platform::fs;
using platform::codesign::Requirement;

// Above the lowest accepted uid, 501, so tests using it are not refused for the number itself.
constexpr uid_t kUser = 1500;
constexpr const char* kId = "com.marrowlink.mac";

// Shared with the ClientTrust under test, so a value set here counts from its next question. The
// fields are atomic, so they may be changed from another thread than the one asking.
class FakeConsoleUser final : public platform::ConsoleUser {
  public:
    uid_t uid() const override {
        if (fail) throw std::runtime_error("logind gone");
        return user;
    }
    std::atomic<uid_t> user{kUser};
    std::atomic<bool> fail{false};
};

class ClientTrustTest : public ::testing::Test {
  protected:
    // The client must be signed before the requirement is written, because the text is derived
    // from the signing result.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs clients as another user";
        t::copyTestProgram(client);
        // This text names the identifier and the key's leaf hash but not the content, so another
        // program signed with the same key and identifier meets it too. The replacement tests rely
        // on that.
        requirement = Requirement::designated(platform::codesign::sign(client, key, kId)).text();
        writeRequirement(requirement + "\n");
    }

    void writeRequirement(const std::string& text, mode_t mode = 0644) {
        fs::writeFileAtomic(requirementFile, text, mode);
    }
    // Starts the program as `uid` and asks about it under the same uid, so the claimed user and
    // the real one agree. The child lives until the answer is in.
    bool trustedAs(const std::filesystem::path& program, uid_t uid) {
        t::ChildProcess child(program, {"30"}, uid, uid);
        return trust.trusted(child.pid(), uid);
    }
    std::filesystem::path signedCopy(const std::string& name, const std::string& signingKey,
                                     const std::string& identifier) {
        std::filesystem::path path = dir / name;
        t::copyTestProgram(path);
        platform::codesign::sign(path, signingKey, identifier);
        return path;
    }

    // Declaration order matters from here on: the paths are built from `dir`, and `trust` comes
    // last because it takes the console and the requirement path.
    t::TempDir dir;
    std::filesystem::path client = dir / "Marrowlink";
    std::filesystem::path requirementFile = dir / "helper-client.requirement";
    std::string key = t::newEd25519KeyPem();
    std::string requirement;
    std::shared_ptr<FakeConsoleUser> console = std::make_shared<FakeConsoleUser>();
    ClientTrust trust{console, requirementFile};
};

TEST_F(ClientTrustTest, SignedClientOfTheConsoleUserIsTrustedAtEveryDecision) {
    t::ChildProcess child(client, {"30"}, kUser, kUser);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(trust.trusted(child.pid(), kUser));
    EXPECT_EQ(trust.consoleUID(), kUser);
}

TEST_F(ClientTrustTest, UserMustBeAtLeast501AndAtTheConsole) {
    struct Case {
        uid_t runAs, console;
        bool trusted;
    };
    // 501 is the lowest uid that passes. 500 and 0 are refused although they match the console, so
    // the floor is a rule of its own; the last three are refused because runner and console
    // differ, in either direction.
    const Case cases[] = {
        {kUser, kUser, true}, {501, 501, true},          {500, 500, false},         {0, 0, false},
        {kUser, 0, false},    {kUser, kUser + 1, false}, {kUser + 1, kUser, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.runAs) + " at console " + std::to_string(c.console));
        console->user = c.console;
        EXPECT_EQ(trustedAs(client, c.runAs), c.trusted);
    }
}

TEST_F(ClientTrustTest, RequirementFileMustBeRootsNotWritableByOthersAndHoldUTF8Text) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool trusted;
    };
    // A well-formed requirement that the client does not meet, so a refusal comes from the
    // comparison and not from a parse error.
    const std::string other = Requirement::designated({"com.other", {}, {}}).text();
    // No write bit for group or others may be set: 0755 & 022 is 0 and passes, while 0664 leaves
    // 020 and 0646 leaves 002. The oversized text would be valid once its trailing spaces were
    // trimmed, so its length is what refuses it.
    const Case cases[] = {
        {"as installed", [] {}, true},
        {"mode 0600", [&] { fs::setMode(requirementFile, 0600); }, true},
        {"mode 0755", [&] { fs::setMode(requirementFile, 0755); }, true},
        {"mode 0664", [&] { fs::setMode(requirementFile, 0664); }, false},
        {"mode 0646", [&] { fs::setMode(requirementFile, 0646); }, false},
        {"mode 0666", [&] { fs::setMode(requirementFile, 0666); }, false},
        {"owned by the client's user",
         [&] { ASSERT_EQ(::chown(requirementFile.c_str(), kUser, 0), 0); }, false},
        {"owned by group root but user 1",
         [&] { ASSERT_EQ(::chown(requirementFile.c_str(), 1, 0), 0); }, false},
        {"missing", [&] { fs::removeFile(requirementFile); }, false},
        {"a directory",
         [&] {
             // The valid file written before the case still holds the path and has to go first.
             fs::removeFile(requirementFile);
             std::filesystem::create_directory(requirementFile);
         },
         false},
        {"empty", [&] { writeRequirement(""); }, false},
        {"white space only", [&] { writeRequirement(" \n\t"); }, false},
        {"not UTF-8", [&] { writeRequirement(requirement + "\n\xff"); }, false},
        {"too large", [&] { writeRequirement(requirement + std::string(70000, ' ')); }, false},
        {"surrounded by spaces", [&] { writeRequirement("  " + requirement + "  "); }, true},
        {"Unicode white space and line breaks around it",
         [&] { writeRequirement("\xE2\x80\xA8\t" + requirement + "\r\n\xC2\xA0\n"); }, true},
        {"another identifier", [&] { writeRequirement(other); }, false},
        {"does not compile", [&] { writeRequirement("identifier " + std::string(kId)); }, false},
        {"narrowed to this very code",
         [&] {
             std::string cdhash = platform::codesign::hex(
                 platform::codesign::verifySignature(platform::codesign::Code::atPath(client))
                     .cdhash);
             // Both halves must hold, and they do for this exact file, so an administrator may pin
             // the requirement to one build.
             writeRequirement(requirement + " and cdhash H\"" + cdhash + "\"");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a valid file to spoil, so that its own change is the one reason for a
        // refusal.
        writeRequirement(requirement + "\n");
        c.setUp();
        EXPECT_EQ(trustedAs(client, kUser), c.trusted);
        std::error_code ignored;
        // Clears whatever the case left, including a directory or a file with another owner,
        // before the next write. The error code overload keeps a failed removal from throwing.
        std::filesystem::remove(requirementFile, ignored);
    }
}

TEST_F(ClientTrustTest, OnlyTheSignedClientItselfIsTrusted) {
    std::filesystem::path unsignedCopy = dir / "unsigned";
    t::copyTestProgram(unsignedCopy);
    // One byte of the usage text changed: still runs, no longer the signed code.
    std::filesystem::path changed = dir / "changed";
    std::string bytes = fs::readFile(client);
    std::size_t at = bytes.find("Usage");
    // Without this check a missing word would make the index below run far past the end of the
    // string.
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'u';
    // The copied bytes include the signature made before the change, so this is a signed file with
    // altered content, unlike the unsigned copy above.
    fs::writeNewFile(changed, bytes, 0755);

    EXPECT_TRUE(trustedAs(client, kUser));
    EXPECT_FALSE(trustedAs(unsignedCopy, kUser));
    EXPECT_FALSE(trustedAs(changed, kUser));
    // This copy has the right identifier but the wrong key, and the next one the right key but the
    // wrong identifier: half a match is not enough.
    EXPECT_FALSE(trustedAs(signedCopy("other-key", t::newEd25519KeyPem(), kId), kUser));
    EXPECT_FALSE(trustedAs(signedCopy("other-id", key, "com.marrowlink.helper"), kUser));
    EXPECT_FALSE(trust.trusted(::getpid(), kUser));
}

TEST_F(ClientTrustTest, ProcessThatIsGoneOrWasReplacedOnDiskIsRefused) {
    t::ChildProcess child(client, {"30"}, kUser, kUser);
    ASSERT_TRUE(trust.trusted(child.pid(), kUser));
    // Same key and identifier, so the new file meets the requirement. The refusal below is about
    // the running process no longer being the file at its path.
    std::filesystem::path replacement = signedCopy("replacement", key, kId);
    std::filesystem::rename(replacement, client);
    EXPECT_FALSE(trust.trusted(child.pid(), kUser));

    // Started from the replacement and trusted, which shows that the new file was not what got the
    // first child refused.
    t::ChildProcess second(client, {"30"}, kUser, kUser);
    // Kept in a variable because the question is asked again after the child has been stopped.
    pid_t pid = second.pid();
    ASSERT_TRUE(trust.trusted(pid, kUser));
    second.stop();
    EXPECT_FALSE(trust.trusted(pid, kUser));
    EXPECT_FALSE(trust.trusted(0, kUser));
    EXPECT_FALSE(trust.trusted(-1, kUser));
}

TEST_F(ClientTrustTest, FixingOrReplacingTheRequirementFileTakesEffectAtTheNextDecision) {
    t::ChildProcess child(client, {"30"}, kUser, kUser);
    // One child and one ClientTrust serve the whole test, so a change of answer can come only from
    // the file or the console.
    auto decide = [&] { return trust.trusted(child.pid(), kUser); };

    EXPECT_TRUE(decide());
    fs::setMode(requirementFile, 0666);
    EXPECT_FALSE(decide());
    fs::setMode(requirementFile, 0644);
    EXPECT_TRUE(decide());
    writeRequirement(Requirement::designated({"com.other", {}, {}}).text());
    EXPECT_FALSE(decide());
    // Neither refusal nor trust sticks: restoring the text, or later the whole file, brings the
    // answer back without a restart.
    writeRequirement(requirement);
    EXPECT_TRUE(decide());
    fs::removeFile(requirementFile);
    EXPECT_FALSE(decide());
    writeRequirement(requirement);
    EXPECT_TRUE(decide());
    console->user = kUser + 1;
    EXPECT_FALSE(decide());
}

// A client held across decisions, as a connection's peer and the session's owner are, is
// judged afresh by each: whatever changed since the last one refuses it at the next.
TEST_F(ClientTrustTest, HeldClientIsRefusedAtTheNextDecisionAfterAnyChange) {
    const std::string other = Requirement::designated({"com.other", {}, {}}).text();
    struct Case {
        const char* name;
        // Takes the child as a parameter because it is created after the table, inside the loop.
        std::function<void(t::ChildProcess&)> change;
    };
    const Case cases[] = {
        {"executable replaced by a signed copy",
         [&](t::ChildProcess&) {
             std::filesystem::rename(signedCopy("replacement", key, kId), client);
         }},
        {"executable deleted", [&](t::ChildProcess&) { fs::removeFile(client); }},
        {"process exited", [](t::ChildProcess& child) { child.stop(); }},
        {"requirement changed", [&](t::ChildProcess&) { writeRequirement(other); }},
        {"requirement made writable by others",
         [&](t::ChildProcess&) { fs::setMode(requirementFile, 0666); }},
        {"console user changed", [&](t::ChildProcess&) { console->user = kUser + 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases may have replaced or deleted the client, so each round starts from a newly
        // signed one.
        std::filesystem::rename(signedCopy("fresh", key, kId), client);
        writeRequirement(requirement + "\n");
        console->user = kUser;
        // Past the change time's clock tick, so the second decision reuses the verification.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        t::ChildProcess child(client, {"30"}, kUser, kUser);
        // Keeps one client object across the decisions, where the pid overload is given just the
        // numbers at each call.
        ClientTrust::Client held(child.pid(), kUser);
        ASSERT_TRUE(trust.trusted(held));
        ASSERT_TRUE(trust.trusted(held));  // and again, from what was remembered
        c.change(child);
        EXPECT_FALSE(trust.trusted(held));
    }
}

// A held client is the process it was when first judged: once that process is gone, the next
// decision refuses it, even when the process that has its pid now would be trusted.
TEST_F(ClientTrustTest, HeldClientIsNotWhoeverHasItsPidLater) {
    auto signing = std::make_shared<t::FakeCodeSigning>();
    const auto info = platform::codesign::verifySignature(platform::codesign::Code::atPath(client));
    signing->processes[4242] = info;
    ClientTrust faked(console, requirementFile, signing);
    ClientTrust::Client held(4242, kUser);
    ASSERT_TRUE(faked.trusted(held));
    // The pid and signature stay the same and only the process behind them is new, so nothing else
    // can explain the refusal.
    signing->restart(4242, info);
    EXPECT_FALSE(faked.trusted(held));
    // Asked twice because a refusal must not rebind the held client to the process that has the
    // pid now.
    EXPECT_FALSE(faked.trusted(held));
    // Created after the restart with the same pid and uid, so it stands for the new process and is
    // trusted.
    ClientTrust::Client newcomer(4242, kUser);
    EXPECT_TRUE(faked.trusted(newcomer));
}

// What must not wait for a hash asks without verifying: everything is decided but a signature
// not verified yet.
TEST_F(ClientTrustTest, DecisionWithoutVerifyingLeavesOnlyAnUnverifiedSignatureOpen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // so a verification is kept
    t::ChildProcess child(client, {"30"}, kUser, kUser);
    ClientTrust::Client held(child.pid(), kUser);
    // No value means that the other checks passed and the signature is still to be verified.
    EXPECT_EQ(trust.trustedWithoutVerifying(held), std::nullopt);
    ClientTrust::Client lowUser(child.pid(), 500);
    // Uid 500 is below the floor, so the answer is a firm no even though this signature has not
    // been verified either.
    EXPECT_EQ(trust.trustedWithoutVerifying(lowUser), false);

    // The full decision verifies the signature, and the calls below can then answer from that
    // result.
    ASSERT_TRUE(trust.trusted(held));
    EXPECT_EQ(trust.trustedWithoutVerifying(held), true);
    writeRequirement(Requirement::designated({"com.other", {}, {}}).text());
    // A changed requirement is judged against the remembered signature, so both this no and the
    // yes after the text is put back come without verifying again.
    EXPECT_EQ(trust.trustedWithoutVerifying(held), false);
    writeRequirement(requirement);
    EXPECT_EQ(trust.trustedWithoutVerifying(held), true);
    std::filesystem::rename(signedCopy("replacement", key, kId), client);
    // A replaced executable gives false and not an open answer, so callers need not follow up with
    // a full decision.
    EXPECT_EQ(trust.trustedWithoutVerifying(held), false);
}

TEST_F(ClientTrustTest, FailingConsoleQueryAnswersFalseInsteadOfThrowing) {
    t::ChildProcess child(client, {"30"}, kUser, kUser);
    // The fake console now throws. The exception must end as a refusal inside `trusted`, and the
    // last check shows that the failure is not remembered.
    console->fail = true;
    EXPECT_FALSE(trust.trusted(child.pid(), kUser));
    console->fail = false;
    EXPECT_TRUE(trust.trusted(child.pid(), kUser));
}

// A caller refused for who it is, or while the requirement file is unusable, costs the helper no
// code-signing work (no hashing of files on behalf of someone who cannot be trusted anyway).
TEST_F(ClientTrustTest, CodeIsConsultedOnlyOnceTheCheapStepsPass) {
    // Counts lookups, which real code signing would not reveal, and lets pid 4242 stand for a
    // client without a process being started.
    auto signing = std::make_shared<t::FakeCodeSigning>();
    signing->processes[4242] =
        platform::codesign::verifySignature(platform::codesign::Code::atPath(client));
    ClientTrust faked(console, requirementFile, signing);

    EXPECT_FALSE(faked.trusted(4242, 500));
    EXPECT_FALSE(faked.trusted(4242, kUser + 1));
    fs::setMode(requirementFile, 0664);
    EXPECT_FALSE(faked.trusted(4242, kUser));
    // Also sets the mode back to 0644, so emptiness alone is what refuses this one.
    writeRequirement("");
    EXPECT_FALSE(faked.trusted(4242, kUser));
    EXPECT_EQ(signing->lookups, 0);

    writeRequirement(requirement);
    EXPECT_TRUE(faked.trusted(4242, kUser));
    EXPECT_FALSE(faked.trusted(4243, kUser));
    // The four refusals above cost none; 4242 and the unknown 4243 cost one each, so 0 + 1 + 1 =
    // 2.
    EXPECT_EQ(signing->lookups, 2);
}

}  // namespace
