#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Property-list values in a compact tree of our own. A Value owns its whole tree; copies are
// deep, and its own accessors hand out copies. View and Ref look into a tree without copying:
// they borrow a node, so they are valid only while the owning Value lives and that node is
// neither removed nor replaced (adding or removing its siblings leaves it where it is). A
// moved-from Value may only be destroyed or assigned to.
//
// Every value parsed or serialised comes back exactly from both encodings; what would not is
// refused with Error: strings and keys that are not UTF-8 or hold NUL, the key "CF$UID", UIDs,
// NaNs with a payload, and dates the XML form cannot hold (fractions of a second, years outside
// 1 to 9999).
//
// Both forms are read and written here, strictly: a document that the property-list library
// (libplist) would read differently, or only by guessing, is refused rather than read one way
// of several. XML is written byte for byte as libplist writes it.
namespace platform::plist {

// Bytes that are not a property list, or a value that cannot be serialised.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Type { Boolean, Integer, Real, String, Array, Dictionary, Date, Data, Uid };

class Value;

// Read-only, borrowed access to a node; the accessors mean what Value's do.
class View {
  public:
    explicit View(const void* node) noexcept : node_(node) {}

    Type type() const;
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isArray() const { return type() == Type::Array; }

    std::optional<std::string> asString() const;
    // The text itself, borrowed like the view; none for any other type.
    std::optional<std::string_view> stringView() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;
    std::optional<bool> asBoolean() const;
    std::optional<std::string> asData() const;

    std::optional<View> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;
    // Every key with its value, in order, in one pass.
    std::vector<std::pair<std::string, View>> items() const;
    std::size_t size() const;
    std::optional<View> at(std::size_t index) const;

    // An owning deep copy of the node.
    Value copy() const;
    bool operator==(const View& other) const;

    const void* node() const noexcept { return node_; }

  private:
    const void* node_;
};

// Writable, borrowed access to a node: a child can be changed in place, without taking the tree
// apart and putting it back.
class Ref : public View {
  public:
    explicit Ref(void* node) noexcept : View(node) {}

    std::optional<Ref> get(std::string_view key) const;
    std::optional<Ref> at(std::size_t index) const;
    // As Value's: set/remove throw Error unless a dictionary, append unless an array.
    void set(std::string_view key, Value value) const;
    void remove(std::string_view key) const;
    // Removes the entry and hands its value over without copying it; none when there is no such
    // entry or this is not a dictionary.
    std::optional<Value> take(std::string_view key) const;
    void append(Value value) const;

    void* node() const noexcept { return const_cast<void*>(View::node()); }
};

class Value {
  public:
    Value(const Value& other);
    Value& operator=(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(Value&& other) noexcept;
    ~Value();

    static Value dictionary();
    static Value array();
    // Throws Error for text that is not UTF-8 or holds NUL.
    static Value string(std::string_view text);
    // Integers are signed 64-bit, as the binary format stores them.
    static Value integer(std::int64_t number);
    static Value real(double number);
    static Value boolean(bool flag);
    static Value data(std::string_view bytes);
    // Seconds and microseconds since 2001-01-01 00:00:00 UTC.
    static Value date(std::int32_t seconds, std::int32_t microseconds);

    Type type() const;
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isArray() const { return type() == Type::Array; }

    // Scalars; none when the value is of another type.
    std::optional<std::string> asString() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;
    std::optional<bool> asBoolean() const;
    std::optional<std::string> asData() const;

    // Dictionary access; on another type get gives none, keys nothing, and set/remove throw Error.
    // Keys keep their insertion order; set refuses the keys a string may not be.
    std::optional<Value> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;
    void set(std::string_view key, Value value);
    void remove(std::string_view key);

    // Array access; on another type size is 0, at gives none and append throws Error.
    std::size_t size() const;
    std::optional<Value> at(std::size_t index) const;
    void append(Value value);

    // Same type and same value, recursively.
    bool operator==(const Value& other) const;

    View view() const noexcept { return View(node_); }
    Ref ref() noexcept { return Ref(node_); }

    // The root node, still owned by this value.
    void* node() const noexcept { return node_; }

  private:
    friend struct Access;
    explicit Value(void* node) noexcept : node_(node) {}
    void* node_;
};

// Where a value lies in the XML it was read from: from the '<' of its element to just past the
// element's end.
struct Span {
    std::size_t begin = 0, end = 0;
};

// A value found while parsing, and where it lies.
struct Located {
    View value;
    Span span;
};

// Parses a property list, binary or XML. Throws Error.
Value parse(std::string_view bytes);
// As parse, also listing, in document order, every value of a dictionary entry named `key` that
// lies `depth` deep: for a caller that will write some of them back in place (replaceSpans).
// Nothing is listed for a binary property list.
Value parseLocating(std::string_view bytes, std::string_view key, std::size_t depth,
                    std::vector<Located>& found);

// A value to be written where another lay: as toXml writes a value that deep, from its '<' to
// the end of its element.
struct Replacement {
    Span span;
    View value;
    std::size_t depth;
};
// `xml` with each span's bytes replaced, the rest kept as it is. The spans are in order and do
// not overlap. Throws Error for a value that toXml would refuse.
std::string replaceSpans(std::string_view xml, const std::vector<Replacement>& replacements);

// One key of a root dictionary and its new value; none removes the key.
struct RootChange {
    std::string_view key;
    const Value* value;
};
// A property list whose root is a dictionary, with some of its keys given new values: a key
// already there keeps its place, a new one goes last. Every other value is read and checked as
// parse checks it, and of an XML list kept as its bytes are rather than built, so that a large
// value nobody changes costs no tree. The result is XML, framed as toXml frames it, so that what
// toXml wrote comes back as toXml would write the changed tree. Throws Error as parse does, when
// the root is not a dictionary, and for a key or value that Value::set or toXml would refuse.
std::string replaceRootEntries(std::string_view bytes, const std::vector<RootChange>& changes);
// Serialises; throws Error for a value that would not read back exactly.
std::string toBinary(const Value& value);
std::string toXml(const Value& value);

}  // namespace platform::plist
