/*
 * Compiles requirement text into clauses, prints clauses back as canonical text and tests them
 * against signing info. compile() works in two passes: tokenize() splits the whole text, then
 * Parser consumes the tokens from left to right, one clause at a time. Text that breaks the
 * grammar ends in reject(), so no half-parsed Requirement reaches a caller. Testing works on the
 * clauses alone: both satisfiedBy() overloads share meetsAll() and differ just in where the leaf
 * hash comes from.
 */
#include "platform/codesign/requirement.h"

#include <cstddef>
#include <optional>

#include "platform/codesign/errors.h"

namespace platform::codesign {
namespace {

// Requirement files are short; anything longer is not one of ours.
constexpr std::size_t kMaxRequirementText = 16 * 1024;

// [[noreturn]] lets Parser::clause() end in a call to this without a return value.
[[noreturn]] void reject(const std::string& why) {
    throw CodeSignError(CodeSignError::Kind::badRequirement,
                        "requirement does not compile: " + why);
}

struct Token {
    enum class Type { word, string, hash, equals } type;
    std::string text;  // the word, the string's content, or the hash's hex digits
};

// Plain comparisons keep the grammar independent of the locale, and unlike std::isspace they are
// defined for negative char values.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads a double-quoted literal starting at text[pos] == '"'; returns its content.
std::string quoted(std::string_view text, std::size_t& pos) {
    // The search starts past the opening quote. There are no escapes, so the next quote ends the
    // literal; an empty literal is left to isValidIdentifier() or parseHex() to refuse.
    std::size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) reject("unterminated string");
    std::string content(text.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    return content;
}

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char c = text[pos];
        if (isSpace(c)) {
            ++pos;
        } else if (c == '=') {
            tokens.push_back({Token::Type::equals, "="});
            ++pos;
        } else if (c == '"') {
            tokens.push_back({Token::Type::string, quoted(text, pos)});
        } else if (c == 'H' && pos + 1 < text.size() && text[pos + 1] == '"') {
            // This case must come before the word branch, which would take the H as a word.
            // Stepping over the H leaves pos on the quote, where quoted() has to start.
            ++pos;
            tokens.push_back({Token::Type::hash, quoted(text, pos)});
        } else if (isLetter(c)) {
            std::size_t end = pos;
            while (end < text.size() && isLetter(text[end]))
                ++end;
            tokens.push_back({Token::Type::word, std::string(text.substr(pos, end - pos))});
            pos = end;
        } else {
            reject("unexpected character at offset " + std::to_string(pos));
        }
    }
    return tokens;
}

std::optional<Digest> parseHex(std::string_view digits) {
    if (digits.size() != 64) return std::nullopt;
    Digest out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The length check above guarantees two digits for each byte: "1f" gives 1, then 1 * 16 +
        // 15 = 31.
        int value = 0;
        for (char c : digits.substr(i * 2, 2)) {
            int nibble = c >= '0' && c <= '9'   ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : -1;
            if (nibble < 0) return std::nullopt;
            value = value * 16 + nibble;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::vector<Requirement::Clause> clauses() {
        std::vector<Requirement::Clause> out;
        // The first clause is mandatory, so empty text is refused here. Whatever follows a clause
        // has to be "and" plus another clause, which also rules out a trailing "and".
        out.push_back(clause());
        while (pos_ < tokens_.size()) {
            expectWord("and");
            out.push_back(clause());
        }
        return out;
    }

  private:
    // Tokens are taken only through here, so running out of text is caught in one place. The
    // returned reference stays valid because tokens_ is not changed after construction.
    const Token& next(const char* expected) {
        if (pos_ >= tokens_.size()) reject(std::string("expected ") + expected);
        return tokens_[pos_++];
    }
    void expectWord(const char* word) {
        const Token& t = next(word);
        if (t.type != Token::Type::word || t.text != word)
            reject(std::string("expected '") + word + "'");
    }
    Digest hash() {
        const Token& t = next("H\"...\"");
        std::optional<Digest> digest;
        if (t.type == Token::Type::hash) digest = parseHex(t.text);
        if (!digest) reject("expected H\"<64 hex digits>\"");
        return *digest;
    }
    Requirement::Clause clause() {
        const Token& t = next("a clause");
        if (t.type == Token::Type::word && t.text == "identifier") {
            const Token& id = next("an identifier string");
            if (id.type != Token::Type::string || !isValidIdentifier(id.text))
                reject("expected a quoted identifier");
            return Requirement::Identifier{id.text};
        }
        if (t.type == Token::Type::word && t.text == "certificate") {
            expectWord("leaf");
            if (next("'='").type != Token::Type::equals) reject("expected '='");
            return Requirement::LeafKeyHash{hash()};
        }
        if (t.type == Token::Type::word && t.text == "cdhash") return Requirement::CodeHash{hash()};
        reject("unknown clause");
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

}  // namespace

Digest SigningInfo::leafHash() const {
    return sha256(std::string_view(reinterpret_cast<const char*>(signer.data()), signer.size()));
}

Requirement Requirement::compile(std::string_view text) {
    // Checked before tokenizing, so the token list stays bounded too.
    if (text.size() > kMaxRequirementText) reject("too long");
    return Requirement(Parser(tokenize(text)).clauses());
}

// Leaves out the cdhash, so a later build with the same identifier and signer still meets it.
Requirement Requirement::designated(const SigningInfo& info) {
    return Requirement({Identifier{info.identifier}, LeafKeyHash{info.leafHash()}});
}

std::string Requirement::text() const {
    std::string out;
    for (const Clause& clause : clauses_) {
        if (!out.empty()) out += " and ";
        if (const auto* id = std::get_if<Identifier>(&clause)) {
            out += "identifier \"" + id->value + "\"";
        } else if (const auto* leaf = std::get_if<LeafKeyHash>(&clause)) {
            out += "certificate leaf = H\"" + hex(leaf->hash) + "\"";
        } else {
            out += "cdhash H\"" + hex(std::get<CodeHash>(clause).hash) + "\"";
        }
    }
    return out;
}

namespace {

// Stops at the first unmet clause. leafHash is a callable so that the key is hashed only when a
// LeafKeyHash clause is reached. An empty list would count as met, but compile() and designated()
// both supply at least one clause.
template <typename LeafHash>
bool meetsAll(const std::vector<Requirement::Clause>& clauses, const SigningInfo& info,
              LeafHash leafHash) {
    for (const Requirement::Clause& clause : clauses) {
        bool met = false;
        if (const auto* id = std::get_if<Requirement::Identifier>(&clause)) {
            met = id->value == info.identifier;
        } else if (const auto* leaf = std::get_if<Requirement::LeafKeyHash>(&clause)) {
            met = leaf->hash == leafHash();
        } else {
            met = std::get<Requirement::CodeHash>(clause).hash == info.cdhash;
        }
        if (!met) return false;
    }
    return true;
}

}  // namespace

bool Requirement::satisfiedBy(const SigningInfo& info) const {
    return meetsAll(clauses_, info, [&] { return info.leafHash(); });
}

bool Requirement::satisfiedBy(const SigningInfo& info, const Digest& leafHash) const {
    // The explicit return type hands back a reference; a deduced one would copy the digest.
    return meetsAll(clauses_, info, [&]() -> const Digest& { return leafHash; });
}

}  // namespace platform::codesign
