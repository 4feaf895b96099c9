#include "service/client_requirement.h"

#include <gtest/gtest.h>

#include "model/client_error.h"
#include "platform/codesign/code.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signing/signer.h"
#include "platform/codesign/signing/signing_key.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/fs/files.h"

namespace {

namespace cs = platform::codesign;
namespace t = cs::testing;
namespace fs = platform::fs;

// The client's text, and that a cause came with it (whoever runs the tool reads that too).
std::string messageOf(const std::filesystem::path& path) {
    try {
        ClientRequirement::read(path);
    } catch (const ClientError& error) {
        EXPECT_FALSE(error.cause().empty()) << path;
        return error.message();
    }
    return "(no error)";
}

TEST(ClientRequirementRead, GivesTheDesignatedRequirementOfSignedCode) {
    t::TempDir dir;
    std::string key = t::newEd25519KeyPem();
    std::filesystem::path bundle = dir / "Marrowlink.app";
    std::filesystem::path main = bundle / "Contents" / "MacOS" / "Marrowlink";
    std::filesystem::create_directories(main.parent_path());
    t::copyTestProgram(main);
    cs::sign(bundle, key, "com.marrowlink.mac");

    // The leaf hash depends on the public key here, so the identifier can stay empty.
    cs::SigningInfo signer{"", cs::SigningKey::fromPem(key).publicKey(), {}};
    std::string expected = "identifier \"com.marrowlink.mac\" and certificate leaf = H\"" +
                           cs::hex(signer.leafHash()) + "\"";
    EXPECT_EQ(ClientRequirement::read(bundle), expected);
    EXPECT_EQ(ClientRequirement::read(main), expected);
    cs::Requirement compiled = cs::Requirement::compile(expected);
    EXPECT_EQ(compiled.text(), expected);
    EXPECT_TRUE(compiled.satisfiedBy(cs::verifySignature(cs::Code::atPath(main))));
}

TEST(ClientRequirementRead, FailsWithTheMessageOfTheFirstFailingStep) {
    t::TempDir dir;
    std::filesystem::path unsignedCopy = dir / "unsigned", changed = dir / "changed",
                          truncated = dir / "truncated";
    for (const auto& path : {unsignedCopy, changed, truncated})
        t::copyTestProgram(path);
    std::string key = t::newEd25519KeyPem();
    cs::sign(changed, key, "com.marrowlink.mac");
    cs::sign(truncated, key, "com.marrowlink.mac");
    std::string bytes = fs::readFile(changed);
    // Flipping one bit keeps the length but breaks the match between content and signature.
    bytes[bytes.size() / 3] ^= 0x20;
    fs::writeFileAtomic(changed, bytes, 0755);
    bytes = fs::readFile(truncated);
    // Drops the ten bytes before the trailer and puts the trailer back, so n bytes become n - 10
    // with the same ending.
    fs::writeFileAtomic(truncated,
                        bytes.substr(0, bytes.size() - cs::kTrailerSize - 10) +
                            bytes.substr(bytes.size() - cs::kTrailerSize),
                        0755);
    std::filesystem::create_directories(dir / "Empty.app" / "Contents" / "MacOS");

    // The first message says the signature cannot be read, the second that its verification
    // failed. An unsigned program gets the second.
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {dir / "missing", "无法读取客户端签名"},   {dir.path(), "无法读取客户端签名"},
        {dir / "Empty.app", "无法读取客户端签名"}, {unsignedCopy, "客户端签名校验失败"},
        {changed, "客户端签名校验失败"},           {truncated, "客户端签名校验失败"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(messageOf(path), message);
    }
}

}  // namespace
