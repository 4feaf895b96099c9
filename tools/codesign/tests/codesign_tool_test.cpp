#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "platform/codesign/code.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/fs/files.h"

namespace {

namespace cs = platform::codesign;
namespace t = cs::testing;

struct ToolRun {
    // The exit code, or -1 when the pipe could not be opened or the shell did not exit normally.
    int status;
    std::string output;  // standard output and error together, or the one asked for
};

enum class Streams { both, out, err };

// Arguments are passed through the shell, single-quoted; test paths hold no quotes.
ToolRun run(const std::string& args, Streams streams = Streams::both) {
    // For err the order matters: standard error is first pointed at the pipe, then standard output
    // is dropped. The other way round both would go to /dev/null.
    const char* redirect = streams == Streams::both  ? " 2>&1"
                           : streams == Streams::out ? " 2>/dev/null"
                                                     : " 2>&1 >/dev/null";
    std::string command = std::string("'") + MARROWLINK_CODESIGN_TOOL + "' " + args + redirect;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    // Reads to the end of the output before pclose, so that a tool with more to say than the pipe
    // holds is not cut off.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code: exit 64 has to be unpacked with WEXITSTATUS to
    // compare as 64.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class CodesignTool : public ::testing::Test {
  protected:
    CodesignTool() {
        t::copyTestProgram(program);
        platform::fs::writeNewFile(key, t::newEd25519KeyPem(), 0600);
        platform::fs::writeNewFile(otherKey, t::newEd25519KeyPem(), 0600);
    }
    // Declared before the paths, which are built from it; members are initialised in order of
    // declaration.
    t::TempDir dir;
    std::filesystem::path program = dir / "client", key = dir / "key.pem",
                          otherKey = dir / "other.pem";
};

TEST_F(CodesignTool, SignsInPlaceAndPrintsTheDesignatedRequirement) {
    std::string sign = "sign --key '" + key.string() + "' --identifier com.marrowlink.mac '" +
                       program.string() + "'";
    ASSERT_EQ(run(sign).status, 0);
    ToolRun printed = run("requirement '" + program.string() + "'");
    ASSERT_EQ(printed.status, 0) << printed.output;
    cs::SigningInfo info = cs::verifySignature(cs::Code::atPath(program));
    EXPECT_EQ(printed.output, cs::Requirement::designated(info).text() + "\n");

    // Signing again, with another key and the options swapped, replaces the signature.
    ASSERT_EQ(run("sign --identifier com.other --key '" + otherKey.string() + "' '" +
                  program.string() + "'")
                  .status,
              0);
    cs::SigningInfo again = cs::verifySignature(cs::Code::atPath(program));
    EXPECT_EQ(again.identifier, "com.other");
    EXPECT_NE(again.signer, info.signer);
    // The identifier and the signer changed but the program did not, and cdhash is expected to
    // stay the same.
    EXPECT_EQ(again.cdhash, info.cdhash);
}

// Root signing a user's program leaves it the user's, with its mode, set-group-ID included.
TEST_F(CodesignTool, SigningKeepsTheOwnerAndModeOfTheFileItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program belongs to another user";
    constexpr uid_t kUser = 4242;
    constexpr gid_t kGroup = 4343;
    for (const mode_t mode : {0750, 02750, 0604}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chown(program.c_str(), kUser, kGroup), 0);
        // Set after chown, which may clear the set-group-ID bit; in the other order the 02750 case
        // could lose it before the tool runs.
        ASSERT_EQ(::chmod(program.c_str(), mode), 0);
        ASSERT_EQ(run("sign --key '" + key.string() + "' --identifier com.marrowlink.mac '" +
                      program.string() + "'")
                      .status,
                  0);
        struct stat st {};
        ASSERT_EQ(::stat(program.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(st.st_gid, kGroup);
        // The mask keeps the permission, set-ID and sticky bits and leaves out the file type,
        // which st_mode also holds.
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(cs::verifySignature(cs::Code::atPath(program)).identifier, "com.marrowlink.mac");
    }
}

TEST_F(CodesignTool, FailuresExitOneWithAMessage) {
    // The last two cases name files that exist but give bad content: the program passed as a key
    // is no PEM, and the identifier holds a space.
    const std::string cases[] = {
        "requirement '" + program.string() + "'",  // not signed
        "requirement '" + (dir / "missing").string() + "'",
        "sign --key '" + (dir / "missing.pem").string() + "' --identifier a '" + program.string() +
            "'",
        "sign --key '" + program.string() + "' --identifier a '" + program.string() + "'",
        "sign --key '" + key.string() + "' --identifier 'a b' '" + program.string() + "'",
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args);
        ToolRun result = run(args);
        EXPECT_EQ(result.status, 1);
        // The prefix shows that the tool reported the failure itself, not the shell that started
        // it.
        EXPECT_TRUE(result.output.starts_with("marrowlink-codesign: ")) << result.output;
    }
}

TEST_F(CodesignTool, WrongUsageSaysWhyAndExits64) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "a command is needed"},
        {"requirement", "requirement takes one PATH"},
        {"requirement a b", "requirement takes one PATH"},
        {"requirement --verbose", "requirement takes one PATH"},
        {"Requirement a", "unknown command: Requirement"},
        {"verify p", "unknown command: verify"},
        {"sign", "sign needs --key"},
        {"sign --key k.pem a", "sign needs --identifier"},
        {"sign --identifier a a", "sign needs --key"},
        {"sign --key k.pem --identifier a", "sign needs the PATH"},
        {"sign --key k.pem --identifier a p1 p2", "sign takes one PATH: p1, p2"},
        {"sign --key k.pem --key k.pem --identifier a p", "--key given twice"},
        {"sign --key k.pem --identifier a --force p", "unknown option for sign: --force"},
        {"sign --key", "--key needs a value"},
        {"sign --help", "unknown option for sign: --help"},
        {"--verbose", "unknown option: --verbose"},
        {"--help extra", "--help takes nothing after it"},
        {"-h requirement", "-h takes nothing after it"},
        {"--version x", "--version takes nothing after it"},
    };
    for (const auto& [args, reason] : cases) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args).status, 64);
        EXPECT_EQ(run(args, Streams::out).output, "");
        // The reason first, then the help with both modes, on standard error.
        const std::string err = run(args, Streams::err).output;
        EXPECT_TRUE(err.starts_with(std::string("marrowlink-codesign: ") + reason)) << err;
        EXPECT_NE(err.find("\nusage: marrowlink-codesign sign --key KEY.pem --identifier ID PATH"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("marrowlink-codesign requirement PATH"), std::string::npos) << err;
    }
}

TEST(CodesignToolHelp, HelpAndVersionOnStandardOutput) {
    for (const char* help : {"--help", "-h"}) {
        ToolRun out = run(help, Streams::out);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(run(help, Streams::err).output, "");
        // Both modes, each with what it does.
        for (const char* text :
             {"usage: marrowlink-codesign sign --key KEY.pem --identifier ID PATH\n",
              "marrowlink-codesign requirement PATH\n", "  sign  ", "  requirement  ",
              "Exit status"})
            EXPECT_NE(out.output.find(text), std::string::npos) << text << "\n" << out.output;
    }
    // Both streams are captured together, so the exact match also shows that nothing went to
    // standard error.
    ToolRun version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("marrowlink-codesign ") + PROJECT_VERSION_TEXT + "\n");
}

}  // namespace
