/*
 * Pins down the requirement language from both sides: which texts compile and how they print,
 * which are refused, and which signing information meets a compiled requirement. The tests are
 * mostly tables fed to Requirement::compile, with the text in the trace so that a failure names
 * its case. Signing information is built by hand from fixed bytes, so no file, key or process is
 * involved.
 */
#include "platform/codesign/requirement.h"

#include <gtest/gtest.h>

#include "platform/codesign/errors.h"

namespace platform::codesign {
namespace {

const std::string kHashA(64, 'a');
// Mixes upper and lower case so that the canonical form has to differ from the input.
const std::string kHashB = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

// One input and the exact text that the compiled requirement must print for it.
struct Accepted {
    std::string text;
    std::string canonical;
};

TEST(RequirementLanguage, AcceptedFormsCompileToTheirCanonicalText) {
    const Accepted cases[] = {
        {R"(identifier "com.marrowlink.mac")", R"(identifier "com.marrowlink.mac")"},
        {"certificate leaf = H\"" + kHashA + "\"", "certificate leaf = H\"" + kHashA + "\""},
        {"cdhash H\"" + kHashB + "\"",
         "cdhash H\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\""},
        // hex digits of either case print lower-case
        {"cdhash H\"" + std::string(64, 'F') + "\"", "cdhash H\"" + std::string(64, 'f') + "\""},
        // any run of spaces, tabs and line breaks separates tokens, and none is needed
        // around '=' or between a keyword and a literal
        {"identifier\t\"a\"\n and\r\ncertificate leaf=H\"" + kHashA + "\"",
         "identifier \"a\" and certificate leaf = H\"" + kHashA + "\""},
        {"identifier\"a-b_c.9\"and cdhash H\"" + kHashA + "\"",
         "identifier \"a-b_c.9\" and cdhash H\"" + kHashA + "\""},
        // a conjunction may repeat a kind of clause, even one that can never be met
        {R"(identifier "a" and identifier "b")", R"(identifier "a" and identifier "b")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Requirement requirement = Requirement::compile(c.text);
        EXPECT_EQ(requirement.text(), c.canonical);
        // Compiling the printed text must give an equal requirement, so printing loses nothing and
        // the text can be stored and read back.
        EXPECT_EQ(Requirement::compile(requirement.text()), requirement);
    }
}

TEST(RequirementLanguage, EverythingElseFailsToCompile) {
    // Several entries sit right beside an accepted form: a hash of 63 or 65 digits fails where 64
    // compiles. The entry with a NUL passes its length, 15 (14 visible characters and the NUL),
    // because a plain literal would end at the NUL and leave a well-formed clause.
    const std::string rejected[] = {
        "",
        "   ",
        "identifier",
        R"(identifier "")",
        R"(identifier "a b")",
        R"(identifier "a/b")",
        R"(identifier "com.x)",
        R"(identifier 'com.x')",
        "identifier com.x",
        R"(Identifier "com.x")",
        R"(IDENTIFIER "com.x")",
        R"(identifier "com.x" and)",
        R"(and identifier "com.x")",
        R"(identifier "com.x" and and identifier "com.x")",
        R"(identifier "com.x" or identifier "com.y")",
        R"(identifier "com.x" && identifier "com.y")",
        R"(identifier "com.x" identifier "com.y")",
        R"((identifier "com.x"))",
        R"(!identifier "com.x")",
        R"(anchor apple generic)",
        "identifier \"" + std::string(256, 'a') + "\"",
        "cdhash H\"" + std::string(63, 'a') + "\"",
        "cdhash H\"" + std::string(65, 'a') + "\"",
        "cdhash H\"" + std::string(63, 'a') + "g\"",
        "cdhash \"" + kHashA + "\"",
        "cdhash h\"" + kHashA + "\"",
        "cdhash H \"" + kHashA + "\"",
        "cdhash H\"" + kHashA,
        "cdhash = H\"" + kHashA + "\"",
        "certificate leaf H\"" + kHashA + "\"",
        "certificate root = H\"" + kHashA + "\"",
        "certificate leaf = \"" + kHashA + "\"",
        "certificate leaf == H\"" + kHashA + "\"",
        "cdhash H\"" + kHashA + "\" and cdhashH\"" + kHashA + "\"",
        std::string("identifier \"a\"\0", 15),
        "identifier \xC2\xA0\"a\"",  // no-break space is not a separator here
        R"(identifier "com.x" /* comment */)",
        std::string(20000, ' ') + R"(identifier "a")",
    };
    for (const auto& text : rejected) {
        SCOPED_TRACE(text);
        try {
            Requirement::compile(text);
            // Reached when nothing was thrown; the failure is recorded and the loop goes on to the
            // next text. An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "compiled";
        } catch (const CodeSignError& error) {
            EXPECT_EQ(error.kind(), CodeSignError::Kind::badRequirement);
        }
    }
}

TEST(RequirementLanguage, DesignatedRequirementNamesIdentifierAndKeyHashAndCompilesBack) {
    SigningInfo info{"com.marrowlink.mac", {}, {}};
    // The key need not be a real one: the requirement holds its hash, and the expected text below
    // takes that hash from the same info.
    info.signer.fill(7);
    Requirement designated = Requirement::designated(info);
    EXPECT_EQ(designated.text(), "identifier \"com.marrowlink.mac\" and certificate leaf = H\"" +
                                     hex(info.leafHash()) + "\"");
    EXPECT_EQ(Requirement::compile(designated.text()), designated);
}

TEST(RequirementLanguage, EveryClauseMustHold) {
    SigningInfo info{"com.x", {}, {}};
    info.signer.fill(1);
    // A different fill byte from the signer's keeps the two hashes apart. This one prints as "02"
    // repeated 32 times, which otherHash, all a's, cannot match.
    info.cdhash.fill(2);
    std::string leaf = "certificate leaf = H\"" + hex(info.leafHash()) + "\"";
    std::string cdhash = "cdhash H\"" + hex(info.cdhash) + "\"";
    std::string otherHash = "H\"" + kHashA + "\"";
    // Each kind of clause appears alone, met and unmet, before the conjunctions. A conjunction
    // expected to fail has exactly one unmet clause, so it shows that a single miss is enough,
    // even in last place.
    const std::pair<std::string, bool> cases[] = {
        {R"(identifier "com.x")", true},
        {R"(identifier "com.X")", false},
        {R"(identifier "com.x.y")", false},
        {leaf, true},
        {"certificate leaf = " + otherHash, false},
        {cdhash, true},
        {"cdhash " + otherHash, false},
        {R"(identifier "com.x" and )" + leaf + " and " + cdhash, true},
        {R"(identifier "com.x" and )" + leaf + " and cdhash " + otherHash, false},
        {R"(identifier "com.x" and identifier "com.y")", false},
        // the key hash is of the public key, not of the code
        {"certificate leaf = H\"" + hex(info.cdhash) + "\"", false},
    };
    for (const auto& [text, met] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Requirement::compile(text).satisfiedBy(info), met);
    }
}

}  // namespace
}  // namespace platform::codesign
