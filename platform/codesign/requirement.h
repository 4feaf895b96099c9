#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/codesign/digest.h"
#include "platform/codesign/signature_block.h"

namespace platform::codesign {

// What a valid signature vouches for.
struct SigningInfo {
    std::string identifier;
    PublicKey signer{};
    Digest cdhash{};  // SHA-256 of the code bytes before the signature block

    Digest leafHash() const;  // SHA-256 of the raw 32-byte public key
};

// A code-signing requirement: a conjunction of clauses.
//
//   requirement := clause { "and" clause }
//   clause      := "identifier" STRING
//                | "certificate" "leaf" "=" HASH
//                | "cdhash" HASH
//   STRING      := '"' identifier characters (see isValidIdentifier) '"'
//   HASH        := 'H"' 64 hex digits '"'            (either case; printed lower-case)
//
// Tokens may be separated by spaces, tabs and line breaks; keywords are case-sensitive. Any
// other text fails to compile.
class Requirement {
  public:
    struct Identifier {
        std::string value;
        bool operator==(const Identifier&) const = default;
    };
    struct LeafKeyHash {
        Digest hash{};
        bool operator==(const LeafKeyHash&) const = default;
    };
    struct CodeHash {
        Digest hash{};
        bool operator==(const CodeHash&) const = default;
    };
    using Clause = std::variant<Identifier, LeafKeyHash, CodeHash>;

    // Throws CodeSignError(badRequirement).
    static Requirement compile(std::string_view text);

    // `identifier "<id>" and certificate leaf = H"<signer key hash>"`.
    static Requirement designated(const SigningInfo& info);

    // Canonical text; compile(text()) == *this.
    std::string text() const;

    bool satisfiedBy(const SigningInfo& info) const;
    // The same, with `leafHash` already taken of info.signer.
    bool satisfiedBy(const SigningInfo& info, const Digest& leafHash) const;

    const std::vector<Clause>& clauses() const { return clauses_; }
    bool operator==(const Requirement&) const = default;

  private:
    explicit Requirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
    std::vector<Clause> clauses_;
};

}  // namespace platform::codesign
