/*
 * Keeps property lists as trees of heap nodes, reads them from XML or binary bytes and writes them
 * back in both forms. Value owns a tree, while View and Ref borrow nodes inside it, so what they
 * point at lasts until that node is replaced or its owner dies. The format is picked from the
 * first bytes: the XML reader walks a cursor through the text, the binary reader follows object
 * numbers through an offset table, and both build the same nodes under the same limits on depth,
 * keys, text, reals and dates. Two editing functions work on XML bytes directly, copying what is
 * unchanged and writing just the new values. Bad input or a value that cannot be written is
 * reported by throwing Error.
 */
#include "platform/netprefs/plist.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text/unicode.h"
#include "platform/url/base64.h"

namespace platform::plist {

struct Node;

// One child of a container: a dictionary's entry, or an array's item with an empty key. Nodes
// live on the heap so that a borrowed View stays where it is while siblings come and go.
struct Entry {
    // Unique within one dictionary: the readers refuse a repeated key and setEntry replaces the
    // existing value, so a lookup may stop at the first match.
    std::string key;
    std::unique_ptr<Node> node;
};

// One shape serves for values of all types, and `type` decides which of the other fields mean
// something: a scalar uses the union or `text`, a container uses `entries`. Destroying a node
// destroys the subtree below it through the owning pointers.
struct Node {
    Type type;
    // An integer read as unsigned because it is above the signed range; the formats keep the
    // difference (-1 and 18446744073709551615 are different values).
    bool wide = false;
    // The member to read follows from `type`; reading another one gives the same bytes under a
    // wrong meaning.
    union {
        bool flag;
        std::int64_t integer;
        double real;  // also a date: seconds since 2001-01-01 00:00:00 UTC
    };
    std::string text;  // String and Data
    std::vector<Entry> entries;
    // Large dictionaries only: key -> position, so that building and reading one stays linear.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;

    // Starting with the 64-bit integer zeroes the full width of the union, so a Boolean that later
    // sets one byte of it leaves no stray bytes for copyNode to carry along.
    explicit Node(Type t) : type(t), integer(0) {}
};

// Value's private constructor and node, for this file.
struct Access {
    static Value own(std::unique_ptr<Node> node) noexcept { return Value(node.release()); }
    // Leaves the Value with a null node. After that it may be destroyed or assigned to, but its
    // accessors would dereference null.
    static std::unique_ptr<Node> take(Value& value) noexcept {
        return std::unique_ptr<Node>(static_cast<Node*>(std::exchange(value.node_, nullptr)));
    }
};

namespace {

// The readers and the writers recurse; hostile nesting must not exhaust the stack.
constexpr std::size_t kMaxDepth = 128;
// Dictionaries of more entries than this get an index.
constexpr std::size_t kIndexFrom = 16;

// Marked noreturn, like the two helpers below, so that functions such as scalarType can end in a
// call to one without returning a value.
[[noreturn]] void tooDeep() {
    throw Error("property list: nested too deeply");
}
[[noreturn]] void malformed() {
    throw Error("property list: cannot parse");
}
[[noreturn]] void containsNul() {
    throw Error("property list: string contains NUL");
}

// A View carries its node as an untyped pointer, and the cast back to Node happens here and in the
// overload for Ref. The result is borrowed and is gone once the owning tree drops that node.
const Node& nodeOf(View view) {
    return *static_cast<const Node*>(view.node());
}
Node& nodeOf(const Ref& ref) {
    return *static_cast<Node*>(ref.node());
}

// Tests eight bytes at once for a set top bit, using memcpy so the text needs no alignment.
// Whatever precedes the first non-ASCII byte is ASCII, so the remainder handed to the full
// validator starts on a character boundary. For eight letters followed by an accented one, the
// first word passes and validation starts at offset 8.
bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i + 8 <= text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += 8;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i == text.size() || text::isValidUTF8(text.substr(i));
}

// Text that both encodings carry exactly: well-formed UTF-8 without NUL (the binary form stores
// UTF-16, and libplist cuts or refuses anything else).
void checkText(std::string_view text) {
    // NUL is well-formed UTF-8 and would pass the second test, so it needs a test of its own,
    // which also gives it its own message.
    if (std::memchr(text.data(), 0, text.size()) != nullptr) containsNul();
    if (!isUtf8(text)) throw Error("property list: string is not UTF-8");
}

// A dictionary holding this key is an archiver's UID to other readers (libplist's binary writer
// even reads uninitialised memory for one), so none is read or written.
constexpr std::string_view kUidKey = "CF$UID";

// Separate from checkKey because the readers have already established that a key is proper text:
// the XML text is checked as a whole and the binary strings while they are decoded. Keys that come
// in through the API take the full check.
void checkKeyName(std::string_view key) {
    if (key == kUidKey) throw Error("property list: reserved dictionary key");
}

void checkKey(std::string_view key) {
    checkText(key);
    checkKeyName(key);
}

// An all-ones exponent with just the top mantissa bit set, which is the NaN without payload.
constexpr std::uint64_t kQuietNaN = 0x7ff8000000000000;
// Serves twice: as the sign of a double's bits, and as the number 2^63 that bounds signed integers
// in both readers.
constexpr std::uint64_t kSignBit = 0x8000000000000000;

// Copies the bytes instead of casting the pointer, which the aliasing rules would forbid.
std::uint64_t bitsOf(double number) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &number, sizeof bits);
    return bits;
}

// XML has words for the two quiet NaNs only.
void checkReal(double number) {
    // Clearing the sign first lets both the positive and the negative quiet NaN through. A NaN
    // with bits 0x7ff8000000000001 is refused, since writing it as a word would lose the payload.
    if (std::isnan(number) && (bitsOf(number) & ~kSignBit) != kQuietNaN)
        throw Error("property list: NaN with a payload");
}

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end and keeps the month lengths
    // regular. For 2001-01-01 this gives year 2000, so era 5, year of era 0 and day of year 306,
    // and the result is 5 * 146097 + 306 - 719468 = 11323 days.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down;
    // the year of the era then stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// The inverse of daysFromCivil, through the same March-based eras of 146097 days. Day 11323
// becomes 730791, which is era 5 and day 306 of it; month index 10 maps to January, day 1, and
// January and February add the year back, giving 2001.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t kEpoch2001 = 978307200;  // 2001-01-01 in seconds since 1970
// The bounds are in seconds since 2001, as a date node stores them. The last one is a second
// before the year 10000 begins, so the four-digit year always fits.
const std::int64_t kFirstDate = daysFromCivil(1, 1, 1) * 86400 - kEpoch2001;
const std::int64_t kLastDate = daysFromCivil(10000, 1, 1) * 86400 - kEpoch2001 - 1;

// The XML form holds whole seconds of years 1 to 9999 only; the binary form more.
void checkDate(double seconds) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The floor test turns away fractions such as 0.5, which the XML form would drop without a
    // word.
    if (!(seconds >= static_cast<double>(kFirstDate) &&
          seconds <= static_cast<double>(kLastDate)) ||
        std::floor(seconds) != seconds)
        throw Error("property list: date not representable");
}

bool equalNodes(const Node& a, const Node& b);

// Returns null for an absent key. Small dictionaries are scanned; once an index exists it is
// trusted completely, so it must be kept in step with `entries` by whoever changes them.
const Node* findEntry(const Node& dict, std::string_view key) {
    if (dict.index) {
        auto found = dict.index->find(std::string(key));
        return found == dict.index->end() ? nullptr : dict.entries[found->second].node.get();
    }
    for (const Entry& entry : dict.entries)
        if (entry.key == key) return entry.node.get();
    return nullptr;
}

// Arrays compare in order, dictionaries regardless of order. Since keys are unique, equal sizes
// plus a match for each key of `a` are enough to show that `b` holds nothing more.
bool equalNodes(const Node& a, const Node& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case Type::Boolean:
            return a.flag == b.flag;
        case Type::Integer:
            // The flag has to match as well: -1 and 18446744073709551615 share the same 64 bits
            // and differ in `wide` alone.
            return a.integer == b.integer && a.wide == b.wide;
        case Type::Real:
            // Bitwise, so that a value equals its own round trip even when it is NaN.
            return bitsOf(a.real) == bitsOf(b.real);
        case Type::Date:
            // By value, unlike reals, so a date of -0.0 equals one of 0.0.
            return a.real == b.real;
        case Type::String:
        case Type::Data:
            return a.text == b.text;
        case Type::Array:
            if (a.entries.size() != b.entries.size()) return false;
            for (std::size_t i = 0; i < a.entries.size(); ++i)
                if (!equalNodes(*a.entries[i].node, *b.entries[i].node)) return false;
            return true;
        case Type::Dictionary:
            if (a.entries.size() != b.entries.size()) return false;
            for (std::size_t i = 0; i < a.entries.size(); ++i) {
                // Same order is the usual case and needs no lookup.
                const Node* other = b.entries[i].key == a.entries[i].key
                                        ? b.entries[i].node.get()
                                        : findEntry(b, a.entries[i].key);
                if (other == nullptr || !equalNodes(*a.entries[i].node, *other)) return false;
            }
            return true;
        case Type::Uid:
            return false;
    }
    return false;
}

// Copies the whole subtree into new nodes, so nothing is shared with the source. Entry order is
// kept, which is why the index can be copied as it stands: its positions hold for the copy too.
std::unique_ptr<Node> copyNode(const Node& from) {
    auto to = std::make_unique<Node>(from.type);
    to->wide = from.wide;
    // The union's members share these eight bytes, so this one assignment also carries a flag, a
    // real or a date.
    to->integer = from.integer;
    to->text = from.text;
    to->entries.reserve(from.entries.size());
    for (const Entry& entry : from.entries)
        to->entries.push_back({entry.key, copyNode(*entry.node)});
    if (from.index)
        to->index = std::make_unique<std::unordered_map<std::string, std::size_t>>(*from.index);
    return to;
}

// Rebuilds the positions from scratch, as is needed once an entry was removed and the later ones
// moved down. A dictionary that has shrunk to 16 entries or fewer goes back to plain scanning.
void reindex(Node& dict) {
    if (dict.entries.size() <= kIndexFrom) {
        dict.index.reset();
        return;
    }
    dict.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    dict.index->reserve(dict.entries.size());
    for (std::size_t i = 0; i < dict.entries.size(); ++i)
        dict.index->emplace(dict.entries[i].key, i);
}

// Adds an entry whose key is known to be new and acceptable.
void addEntry(Node& dict, std::string key, std::unique_ptr<Node> value) {
    // The entry is stored first because its position is then size - 1. The seventeenth entry is
    // the one that brings the index into being. A key added twice would leave the second entry
    // unreachable, since both kinds of lookup stop at the first.
    dict.entries.push_back({std::move(key), std::move(value)});
    if (dict.index)
        dict.index->emplace(dict.entries.back().key, dict.entries.size() - 1);
    else if (dict.entries.size() > kIndexFrom)
        reindex(dict);
}

// Replacing keeps the entry's place and key, so a changed value does not reorder what is written.
// The old node is destroyed at once, and Views or Refs into it are then invalid.
void setEntry(Node& dict, std::string_view key, std::unique_ptr<Node> value) {
    if (dict.index) {
        auto found = dict.index->find(std::string(key));
        if (found != dict.index->end()) {
            dict.entries[found->second].node = std::move(value);
            return;
        }
    } else {
        for (Entry& entry : dict.entries)
            if (entry.key == key) {
                entry.node = std::move(value);
                return;
            }
    }
    // Reached when the key was found neither in the index nor by scanning, which is what addEntry
    // requires.
    addEntry(dict, std::string(key), std::move(value));
}

std::unique_ptr<Node> newNode(Type type) {
    return std::make_unique<Node>(type);
}

}  // namespace

// Copies the full tree. The source must hold a node, so a moved-from Value cannot be copied.
Value::Value(const Value& other)
    : node_(copyNode(*static_cast<const Node*>(other.node_)).release()) {}
Value& Value::operator=(const Value& other) {
    // The copy is complete before this Value is touched, so running out of memory leaves the old
    // tree in place. The move assignment then takes it over.
    if (this != &other) *this = Value(other);
    return *this;
}
Value::Value(Value&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
// Swaps rather than frees: the previous tree passes to `other` and lives until that object is
// destroyed or assigned. Assigning a Value to itself this way changes nothing.
Value& Value::operator=(Value&& other) noexcept {
    std::swap(node_, other.node_);
    return *this;
}
Value::~Value() {
    // The node is null after a move or a take, and deleting null does nothing.
    delete static_cast<Node*>(node_);
}

Value Value::dictionary() {
    return Access::own(newNode(Type::Dictionary));
}
Value Value::array() {
    return Access::own(newNode(Type::Array));
}
Value Value::string(std::string_view text) {
    // Checked on entry so that the writers can rely on well-formed text; the binary writer decodes
    // it without testing it again.
    checkText(text);
    auto n = newNode(Type::String);
    n->text = text;
    return Access::own(std::move(n));
}
Value Value::integer(std::int64_t number) {
    // `wide` stays false, so this constructor covers the signed range and larger numbers come from
    // the readers alone.
    auto n = newNode(Type::Integer);
    n->integer = number;
    return Access::own(std::move(n));
}
Value Value::real(double number) {
    auto n = newNode(Type::Real);
    // A NaN with a payload is accepted into the tree here and refused by checkReal when the tree
    // is written.
    n->real = number;
    return Access::own(std::move(n));
}
Value Value::boolean(bool flag) {
    auto n = newNode(Type::Boolean);
    n->flag = flag;
    return Access::own(std::move(n));
}
Value Value::data(std::string_view bytes) {
    auto n = newNode(Type::Data);
    // Arbitrary bytes, NUL included: data is written as base64 or raw with a length, so no text
    // check applies.
    n->text = bytes;
    return Access::own(std::move(n));
}
Value Value::date(std::int32_t seconds, std::int32_t microseconds) {
    auto n = newNode(Type::Date);
    // A fraction is kept in memory but refused by the writers: 0 seconds and 500000 microseconds
    // is stored as 0.5, which checkDate rejects. A date meant to be written needs whole seconds.
    n->real = static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000;
    return Access::own(std::move(n));
}

// View and Ref: borrowed nodes, nothing copied unless asked for.

Type View::type() const {
    return nodeOf(*this).type;
}

std::optional<std::string_view> View::stringView() const {
    if (type() != Type::String) return std::nullopt;
    // Points into the node, so it is good for as long as that string stays in the tree. asString
    // gives a copy that lasts longer.
    return std::string_view(nodeOf(*this).text);
}

std::optional<std::string> View::asString() const {
    if (auto text = stringView()) return std::string(*text);
    return std::nullopt;
}

std::optional<std::int64_t> View::asInteger() const {
    if (type() != Type::Integer) return std::nullopt;
    // An integer above the signed range comes back as its 64 bits read as signed, so
    // 18446744073709551615 is returned as -1.
    return nodeOf(*this).integer;
}

std::optional<double> View::asReal() const {
    if (type() != Type::Real) return std::nullopt;
    return nodeOf(*this).real;
}

std::optional<bool> View::asBoolean() const {
    if (type() != Type::Boolean) return std::nullopt;
    return nodeOf(*this).flag;
}

std::optional<std::string> View::asData() const {
    if (type() != Type::Data) return std::nullopt;
    return nodeOf(*this).text;
}

std::optional<View> View::get(std::string_view key) const {
    // Any other type reads as having no keys, which lets callers chain lookups without testing the
    // type at each level.
    if (!isDictionary()) return std::nullopt;
    const Node* item = findEntry(nodeOf(*this), key);
    if (item == nullptr) return std::nullopt;
    return View(item);
}

bool View::contains(std::string_view key) const {
    return get(key).has_value();
}

// In the dictionary's stored order, with the keys copied but the values borrowed: the vector may
// outlive the tree, its Views may not.
std::vector<std::pair<std::string, View>> View::items() const {
    std::vector<std::pair<std::string, View>> result;
    if (!isDictionary()) return result;
    result.reserve(nodeOf(*this).entries.size());
    for (const Entry& entry : nodeOf(*this).entries)
        result.emplace_back(entry.key, View(entry.node.get()));
    return result;
}

std::vector<std::string> View::keys() const {
    std::vector<std::string> result;
    if (!isDictionary()) return result;
    result.reserve(nodeOf(*this).entries.size());
    for (const Entry& entry : nodeOf(*this).entries)
        result.push_back(entry.key);
    return result;
}

std::size_t View::size() const {
    // Counts array items; a dictionary gives 0 however many entries it has. The function at()
    // relies on this to refuse everything but arrays with its single range test.
    return isArray() ? nodeOf(*this).entries.size() : 0;
}

std::optional<View> View::at(std::size_t index) const {
    if (index >= size()) return std::nullopt;
    return View(nodeOf(*this).entries[index].node.get());
}

// The way to keep a borrowed value beyond the life or the next change of its tree.
Value View::copy() const {
    return Access::own(copyNode(nodeOf(*this)));
}

bool View::operator==(const View& other) const {
    return equalNodes(nodeOf(*this), nodeOf(other));
}

std::optional<Ref> Ref::get(std::string_view key) const {
    auto item = View::get(key);
    // Casting const away is sound because a Ref is made over a node that may be changed, and the
    // lookup it borrows from View just passes the pointer through as const.
    return item ? std::optional<Ref>(Ref(const_cast<void*>(item->node()))) : std::nullopt;
}

std::optional<Ref> Ref::at(std::size_t index) const {
    auto item = View::at(index);
    return item ? std::optional<Ref>(Ref(const_cast<void*>(item->node()))) : std::nullopt;
}

// Const because the Ref itself stays the same while the node it points to changes. Type and key
// are checked before the value is taken, so a refusal leaves the dictionary as it was. `value`
// must still hold a node, not be moved from.
void Ref::set(std::string_view key, Value value) const {
    if (!isDictionary()) throw Error("property list: not a dictionary");
    checkKey(key);
    setEntry(nodeOf(*this), key, Access::take(value));
}

void Ref::remove(std::string_view key) const {
    // Stricter than take, which answers none for a value that is not a dictionary. Removing an
    // absent key is not an error.
    if (!isDictionary()) throw Error("property list: not a dictionary");
    take(key);
}

// Hands the subtree over without copying it. The scan ignores the index, as erasing has to shift
// the later entries anyway. Nodes themselves do not move, so Views of the siblings, and of the
// removed value while its new owner lives, remain good.
std::optional<Value> Ref::take(std::string_view key) const {
    if (!isDictionary()) return std::nullopt;
    Node& dict = nodeOf(*this);
    for (std::size_t i = 0; i < dict.entries.size(); ++i)
        if (dict.entries[i].key == key) {
            auto node = std::move(dict.entries[i].node);
            dict.entries.erase(dict.entries.begin() + static_cast<std::ptrdiff_t>(i));
            // Entries after the erased one now sit one position lower, so the stored positions are
            // wrong until they are rebuilt.
            if (dict.index) reindex(dict);
            return Access::own(std::move(node));
        }
    return std::nullopt;
}

void Ref::append(Value value) const {
    if (!isArray()) throw Error("property list: not an array");
    // The key is left empty, as for array items made by the readers.
    nodeOf(*this).entries.push_back({std::string(), Access::take(value)});
}

// Value's own accessors: the same, handing out copies.

Type Value::type() const {
    return view().type();
}
std::optional<std::string> Value::asString() const {
    return view().asString();
}
std::optional<std::int64_t> Value::asInteger() const {
    return view().asInteger();
}
std::optional<double> Value::asReal() const {
    return view().asReal();
}
std::optional<bool> Value::asBoolean() const {
    return view().asBoolean();
}
std::optional<std::string> Value::asData() const {
    return view().asData();
}

// Returns a deep copy, so changing the result does not change this tree and reading a large
// subtree costs its full size. Going through view() or ref() avoids both.
std::optional<Value> Value::get(std::string_view key) const {
    auto item = view().get(key);
    return item ? std::optional<Value>(item->copy()) : std::nullopt;
}

bool Value::contains(std::string_view key) const {
    return view().contains(key);
}

std::vector<std::string> Value::keys() const {
    return view().keys();
}

void Value::set(std::string_view key, Value value) {
    ref().set(key, std::move(value));
}

void Value::remove(std::string_view key) {
    ref().remove(key);
}

std::size_t Value::size() const {
    return view().size();
}

std::optional<Value> Value::at(std::size_t index) const {
    auto item = view().at(index);
    return item ? std::optional<Value>(item->copy()) : std::nullopt;
}

void Value::append(Value value) {
    ref().append(std::move(value));
}

bool Value::operator==(const Value& other) const {
    return view() == other.view();
}

namespace {

// ---- XML, read ----

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool allDigits(std::string_view s) {
    // Empty is not a number: this is what refuses a lone sign in parseInteger and a missing
    // exponent in parseReal.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Writes one to four bytes depending on the range, six bits to each byte after the first. U+20AC
// becomes E2 82 AC. Surrogates and values above 0x10FFFF have to be ruled out before the call, as
// both readers do.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decimal only, in the signed range or above it as unsigned. libplist also takes octal, hex and
// trailing junk, and wraps what overflows; none of that is read here.
void parseInteger(std::string_view s, Node& n) {
    s = trimmed(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A leading zero is refused because some readers take it for octal; a single 0 passes, and so
    // does -0, which is stored as 0.
    if (!allDigits(s) || (s.size() > 1 && s[0] == '0')) malformed();
    std::uint64_t magnitude = 0;
    // Reports overflow through `error`, so 18446744073709551616, one more than 64 bits hold, is
    // refused rather than wrapped.
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (error != std::errc() || end != s.data() + s.size()) malformed();
    if (negative) {
        // The negative side reaches one further than the positive: a magnitude of exactly 2^63 is
        // the lowest signed value. Negating in unsigned arithmetic avoids the overflow that
        // negating that value as signed would cause.
        if (magnitude > kSignBit) malformed();
        n.integer = static_cast<std::int64_t>(~magnitude + 1);
    } else {
        n.wide = magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        n.integer = static_cast<std::int64_t>(magnitude);
    }
}

// Decimal notation and the words for infinities and quiet NaNs; no hex, no trailing junk.
void parseReal(std::string_view s, Node& n) {
    s = trimmed(s);
    // Matched exactly and in lower case, before the decimal grammar. The spellings the XML writer
    // uses for NaN and infinity must stay in this list, or its output could not be read back.
    static const std::pair<std::string_view, double> words[] = {
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"-nan", -std::numeric_limits<double>::quiet_NaN()},
        {"inf", INFINITY},
        {"+inf", INFINITY},
        {"infinity", INFINITY},
        {"+infinity", INFINITY},
        {"-inf", -INFINITY},
        {"-infinity", -INFINITY},
    };
    for (const auto& [word, number] : words)
        if (s == word) {
            n.real = number;
            return;
        }
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    std::size_t e = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, e);
    std::size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
    // Digits are needed on at least one side of the point, so 5. and .5 pass while a lone point
    // does not. Checking the grammar here matters because strtod would also take hexadecimal and
    // stop silently at trailing junk.
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !allDigits(whole)) ||
        (!fraction.empty() && !allDigits(fraction)))
        malformed();
    if (e != std::string_view::npos) {
        std::string_view exponent = body.substr(e + 1);
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+'))
            exponent.remove_prefix(1);
        if (!allDigits(exponent)) malformed();
    }
    // strtod needs a terminating NUL, which a view into the document does not have.
    std::string copy(s);
    n.real = std::strtod(copy.c_str(), nullptr);
}

// Does no checking; parseDate calls it after it has confirmed that these positions hold digits.
unsigned twoDigits(std::string_view s, std::size_t at) {
    return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

// YYYY-MM-DDTHH:MM:SSZ exactly, without white space (libplist reads a date with much of it as
// another), a real day and time of years 1 to 9999.
void parseDate(std::string_view s, Node& n) {
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != 'Z')
        malformed();
    // These are the positions not taken by punctuation, and with the test above they account for
    // all 20 characters.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (s[i] < '0' || s[i] > '9') malformed();
    const std::int64_t year = twoDigits(s, 0) * 100 + twoDigits(s, 2);
    const unsigned month = twoDigits(s, 5), day = twoDigits(s, 8);
    const unsigned hour = twoDigits(s, 11), minute = twoDigits(s, 14), second = twoDigits(s, 17);
    // February is given 29 days here and the other years are sorted out by `leap`: 2000 is a leap
    // year, 1900 is not.
    static constexpr unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Order matters: the month is known to lie within 1 to 12 before it indexes the table. A leap
    // second, 60, is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        malformed();
    // Days are counted from 1970 and then moved to the 2001 epoch, so 2001-01-02T00:00:01Z gives
    // 86401.
    const std::int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - kEpoch2001;
    n.real = static_cast<double>(seconds);
}

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 with white space anywhere and padding only at the end.
void parseData(std::string_view s, Node& n) {
    n.text.reserve(s.size() / 4 * 3);
    // Collects four digits of six bits and then yields three bytes. For TWE= the digits 19, 22 and
    // 4 make 18 bits, the padding shifts them to 0x4D6100, and the first two bytes come out as Ma.
    std::uint32_t quad = 0;
    int filled = 0, padding = 0;
    for (char c : s) {
        if (isSpace(c)) continue;
        if (c == '=') {
            // A group needs two digits before padding, since one digit holds too few bits for a
            // byte. The same test refuses an equals sign at the start of a new group, so none can
            // follow a finished padded one.
            if (filled < 2) malformed();
            ++padding;
            ++filled;
        } else {
            int digit = base64Digit(c);
            if (digit < 0 || padding > 0) malformed();
            quad = (quad << 6) | static_cast<std::uint32_t>(digit);
            ++filled;
        }
        if (filled == 4) {
            if (padding > 0) quad <<= 6 * padding;
            n.text += static_cast<char>(quad >> 16);
            if (padding < 2) n.text += static_cast<char>((quad >> 8) & 0xFF);
            if (padding < 1) n.text += static_cast<char>(quad & 0xFF);
            quad = 0;
            filled = 0;
            if (padding > 0) padding = 3;  // nothing but white space may follow
        }
    }
    // An incomplete last group is refused, so base64 written without its padding is not accepted.
    if (filled != 0) malformed();
}

// A strict one-pass reader. Methods start at the cursor `p_` and leave it just past what they
// consumed, or throw, after which the reader is of no further use. It borrows the bytes, which
// must outlive it and the tag names it returns, and one object reads one document through either
// document or rootEntries.
class XmlReader {
  public:
    explicit XmlReader(std::string_view x) : x_(x) {}

    // Values of entries named `key` at `depth` are listed in `found` as they are read.
    XmlReader(std::string_view x, std::string_view key, std::size_t depth,
              std::vector<Located>& found)
        : x_(x), locateKey_(key), locateDepth_(depth), located_(&found) {}

    // The root is at depth 0, and the depth asked for when locating values is counted from there.
    std::unique_ptr<Node> document() {
        prolog();
        auto root = value(0);
        epilogue();
        return root;
    }

    // The root dictionary's keys and where their values lie, each value checked as parse
    // checks it but not built.
    std::vector<std::pair<std::string, Span>> rootEntries() {
        prolog();
        bool empty = false;
        // A self-closing root sets `empty`, so the loop below is skipped and the result has no
        // entries.
        if (openTag(empty) != "dict") throw Error("property list: the root is not a dictionary");
        std::vector<std::pair<std::string, Span>> entries;
        std::unordered_set<std::string> seen;
        while (!empty) {
            skipMisc();
            if (at("</")) {
                closeTag("dict");
                break;
            }
            std::string k = key([&](const std::string& name) { return seen.count(name) != 0; });
            seen.insert(k);
            // key() has already passed the white space and comments after the key, so the span
            // begins at the value's own start tag and ends right after its end tag. That lets the
            // bytes be pasted elsewhere as one element.
            const std::size_t begin = p_;
            // Depth 1, as dictionary() would give these values, so the nesting limit falls at the
            // same place whether a document is built or just checked.
            skip(1);
            entries.emplace_back(std::move(k), Span{begin, p_});
        }
        epilogue();
        return entries;
    }

  private:
    // Up to the root value: the declaration, a document type and the plist element's start.
    void prolog() {
        skipMisc();
        if (at("<!DOCTYPE")) {
            doctype();
            skipMisc();
        }
        if (!at("<plist")) malformed();
        // A longer element name that merely begins with these letters fails in attributes, which
        // demands white space before a name.
        p_ += 6;
        attributes();
        if (!at(">")) malformed();
        ++p_;
        skipMisc();
    }

    // After the root value: the plist element's end, and nothing but white space and comments.
    void epilogue() {
        skipMisc();
        // A second root element fails here, because the end of the plist element must come next.
        closeTag("plist");
        skipMisc();
        if (p_ != x_.size()) malformed();
    }

    bool at(std::string_view s) const {
        // `p_` does not pass the end of the text, so the subtraction cannot wrap; testing the
        // length first keeps memcmp inside the bytes.
        return x_.size() - p_ >= s.size() && std::memcmp(x_.data() + p_, s.data(), s.size()) == 0;
    }

    void skipSpace() {
        while (p_ < x_.size() && isSpace(x_[p_]))
            ++p_;
    }

    // A comment, at its "<!--": it ends at the first "-->" after that, and holds no "--" nor
    // ends with "-", as XML requires.
    void skipComment() {
        p_ += 4;
        // The search starts after the opening characters, so their own dashes cannot double as
        // part of the ending.
        const std::size_t end = x_.find("-->", p_);
        if (end == std::string_view::npos) malformed();
        const std::string_view body = x_.substr(p_, end - p_);
        if (body.find("--") != std::string_view::npos || body.ends_with('-')) malformed();
        p_ = end + 3;
    }

    // <!DOCTYPE name>, or with a PUBLIC or SYSTEM identifier in quotes. No internal subset: it
    // could declare entities, which are not read here.
    void doctype() {
        p_ += 9;
        const std::size_t before = p_;
        skipSpace();
        if (p_ == before) malformed();
        const std::size_t name = p_;
        while (p_ < x_.size() && std::isalnum(static_cast<unsigned char>(x_[p_])))
            ++p_;
        if (p_ == name) malformed();
        skipSpace();
        std::size_t literals = 0;
        // PUBLIC is followed by two quoted strings and SYSTEM by one. Without either word the
        // count stays 0 and the closing bracket must come next.
        if (at("PUBLIC"))
            literals = 2;
        else if (at("SYSTEM"))
            literals = 1;
        if (literals > 0) p_ += 6;
        for (std::size_t i = 0; i < literals; ++i) {
            const std::size_t space = p_;
            skipSpace();
            // White space is required before each quoted string, and the quote that opens it
            // decides which one closes it.
            if (p_ == space || p_ >= x_.size() || (x_[p_] != '"' && x_[p_] != '\'')) malformed();
            const std::size_t end = x_.find(x_[p_], p_ + 1);
            if (end == std::string_view::npos ||
                x_.substr(p_, end - p_).find_first_of("<>&[") != std::string_view::npos)
                malformed();
            p_ = end + 1;
        }
        skipSpace();
        // An internal subset, which starts with a square bracket at this point, is turned away by
        // this test.
        if (!at(">")) malformed();
        ++p_;
    }

    // The XML declaration, its attributes well-formed, as libplist requires; no other processing
    // instruction belongs in a property list.
    void xmlDeclaration() {
        // The white space test tells the declaration from instructions whose names merely begin
        // with xml, such as a stylesheet one.
        if (!at("<?xml") || p_ + 5 >= x_.size() || !isSpace(x_[p_ + 5])) malformed();
        p_ += 5;
        attributes();
        if (!at("?>")) malformed();
        p_ += 2;
    }

    // White space, comments and the XML declaration.
    void skipMisc() {
        for (;;) {
            skipSpace();
            // Elements are what usually follows: decided on two characters.
            if (x_.size() - p_ < 2 || x_[p_] != '<' || (x_[p_ + 1] != '!' && x_[p_ + 1] != '?'))
                return;
            if (at("<!--"))
                skipComment();
            else if (at("<?"))
                xmlDeclaration();
            else
                return;
        }
    }

    // name="value" or name='value' pairs, each after white space; their meaning is not read.
    void attributes() {
        for (;;) {
            const std::size_t before = p_;
            skipSpace();
            if (p_ >= x_.size() || x_[p_] == '>' || x_[p_] == '/' || x_[p_] == '?') return;
            // No white space since the previous pair or the element name: two attributes run
            // together are refused.
            if (p_ == before) malformed();
            const std::size_t name = p_;
            while (p_ < x_.size() &&
                   (std::isalnum(static_cast<unsigned char>(x_[p_])) || x_[p_] == '_' ||
                    x_[p_] == ':' || x_[p_] == '-' || x_[p_] == '.'))
                ++p_;
            // The loop above also accepts digits, which may not come first in a name.
            if (p_ == name || std::isdigit(static_cast<unsigned char>(x_[name]))) malformed();
            skipSpace();
            if (!at("=")) malformed();
            ++p_;
            skipSpace();
            if (p_ >= x_.size() || (x_[p_] != '"' && x_[p_] != '\'')) malformed();
            const char quote = x_[p_++];
            const std::size_t end = x_.find(quote, p_);
            if (end == std::string_view::npos ||
                x_.substr(p_, end - p_).find_first_of("<&") != std::string_view::npos)
                malformed();
            p_ = end + 1;
        }
    }

    // A start tag without attributes: its name; `empty` when it closes itself.
    std::string_view openTag(bool& empty) {
        // Names are runs of lower-case letters. Since white space may be followed by nothing but
        // the end of the tag, an element with attributes is refused.
        if (p_ >= x_.size() || x_[p_] != '<') malformed();
        const std::size_t start = ++p_;
        while (p_ < x_.size() && x_[p_] >= 'a' && x_[p_] <= 'z')
            ++p_;
        std::string_view name = x_.substr(start, p_ - start);
        skipSpace();
        if (at("/>")) {
            p_ += 2;
            empty = true;
        } else if (at(">")) {
            ++p_;
            empty = false;
        } else {
            malformed();
        }
        return name;
    }

    void closeTag(std::string_view name) {
        if (!at("</")) malformed();
        p_ += 2;
        // A prefix test is enough, because white space or the closing bracket must follow, and a
        // longer name has neither there.
        if (!at(name)) malformed();
        p_ += name.size();
        skipSpace();
        if (!at(">")) malformed();
        ++p_;
    }

    void entity(std::string& out) {
        const std::size_t semicolon = x_.find(';', p_);
        // At most eleven characters may stand between the ampersand and the semicolon. This
        // refuses a stray ampersand whose next semicolon lies far away.
        if (semicolon == std::string_view::npos || semicolon - p_ > 12) malformed();
        const std::string_view name = x_.substr(p_ + 1, semicolon - p_ - 1);
        p_ = semicolon + 1;
        static const std::pair<std::string_view, char> named[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [word, c] : named)
            if (name == word) {
                out += c;
                return;
            }
        if (name.size() < 2 || name[0] != '#') malformed();
        // Just the lower-case x marks hexadecimal, as XML has it; with a capital X the letter
        // itself fails as a decimal digit.
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        if (digits.empty()) malformed();
        for (char c : digits) {
            int v = -1;
            if (c >= '0' && c <= '9') v = c - '0';
            if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
            if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
            if (v < 0) malformed();
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
            // Tested after every digit, so `cp` is at most 0x10FFFF before the next multiplication
            // by 16 and cannot overflow 32 bits.
            if (cp > 0x10FFFF) malformed();
        }
        // The check of the whole document sees the reference as plain ASCII, so the character it
        // stands for has to be checked here. Otherwise a NUL or a lone surrogate could enter the
        // tree.
        if (cp == 0) containsNul();
        if (cp >= 0xD800 && cp <= 0xDFFF) throw Error("property list: string is not UTF-8");
        appendUtf8(out, cp);
    }

    // The character data of element `name` up to its end tag (consumed): entities and CDATA
    // sections decoded, comments dropped.
    void text(std::string_view name, std::string& out, bool sections = true) {
        // The buffer may be the shared scratch one, still holding the previous element's text.
        out.clear();
        for (;;) {
            const std::size_t start = p_;
            // Finds the next tag and then the first ampersand before it, so that plain text is
            // appended in whole runs. For a&amp;b the output grows by a, then the ampersand, then
            // b.
            const void* open = std::memchr(x_.data() + p_, '<', x_.size() - p_);
            const std::size_t stop =
                open == nullptr
                    ? x_.size()
                    : static_cast<std::size_t>(static_cast<const char*>(open) - x_.data());
            const void* amp = std::memchr(x_.data() + p_, '&', stop - p_);
            p_ = amp == nullptr
                     ? stop
                     : static_cast<std::size_t>(static_cast<const char*>(amp) - x_.data());
            out.append(x_.data() + start, p_ - start);
            // The text ended before the element did.
            if (p_ >= x_.size()) malformed();
            if (x_[p_] == '&') {
                entity(out);
            } else if (!sections && at("<!")) {
                // With `sections` false both comments and CDATA are refused inside the element,
                // since both begin with these two characters.
                malformed();
            } else if (at("<![CDATA[")) {
                p_ += 9;
                const std::size_t end = x_.find("]]>", p_);
                if (end == std::string_view::npos) malformed();
                // Taken literally: an ampersand or an angle bracket within the section is ordinary
                // text and is not decoded.
                out.append(x_.data() + p_, end - p_);
                p_ = end + 3;
            } else if (at("<!--")) {
                skipComment();
            } else {
                // A tag other than the matching end tag fails here, so text elements cannot hold
                // child elements.
                closeTag(name);
                return;
            }
        }
    }

    std::unique_ptr<Node> value(std::size_t depth) {
        // Tested before anything is read, which allows 128 levels with the root at 0 and the
        // deepest at 127.
        if (depth >= kMaxDepth) tooDeep();
        bool empty = false;
        const std::string_view name = openTag(empty);
        if (name == "dict") return dictionary(depth, empty);
        if (name == "array") return array(depth, empty);
        auto n = newNode(scalarType(name));
        scalar(name, empty, *n);
        return n;
    }

    static Type scalarType(std::string_view name) {
        if (name == "true" || name == "false") return Type::Boolean;
        if (name == "string") return Type::String;
        if (name == "data") return Type::Data;
        if (name == "integer") return Type::Integer;
        if (name == "real") return Type::Real;
        if (name == "date") return Type::Date;
        // Also where a key element lands when it stands in place of a value.
        malformed();
    }

    // The rest of a scalar element whose start tag has been read, into `n` of its type.
    void scalar(std::string_view name, bool empty, Node& n) {
        switch (n.type) {
            case Type::Boolean:
                n.flag = name == "true";
                // The long form is accepted provided nothing, not even white space, stands between
                // the two tags.
                if (!empty) closeTag(name);
                return;
            case Type::String:
                // A self-closing string is the empty string the new node already holds.
                if (!empty) text(name, n.text);
                return;
            case Type::Data:
                if (!empty) {
                    // Decoded into the scratch buffer first, because the base64 itself is not
                    // kept.
                    text(name, scratch_, false);
                    parseData(scratch_, n);
                }
                return;
            default:
                break;
        }
        // A number or a date of no text would have to be guessed; libplist reads one with a
        // comment or a CDATA section inside in ways of its own.
        if (empty) malformed();
        text(name, scratch_, false);
        if (n.type == Type::Integer) {
            parseInteger(scratch_, n);
        } else if (n.type == Type::Real) {
            parseReal(scratch_, n);
            checkReal(n.real);
        } else {
            parseDate(scratch_, n);
        }
    }

    // A key and the white space after it; refused when `seen` already holds it.
    template <typename Seen>
    std::string key(const Seen& seen) {
        // `seen` is a callable because the three callers remember keys differently: in a set, in
        // the dictionary being built, or on the shared stack.
        bool emptyKey = false;
        if (openTag(emptyKey) != "key") malformed();
        std::string name;
        if (!emptyKey) text("key", name);
        checkKeyName(name);
        // libplist keeps the last of a key given twice; others the first.
        if (seen(name)) malformed();
        // Leaves the cursor on the value's first character, which the callers record as the start
        // of its span.
        skipMisc();
        return name;
    }

    // Reads a value with every check value() makes, keeping nothing.
    void skip(std::size_t depth) {
        if (depth >= kMaxDepth) tooDeep();
        bool empty = false;
        const std::string_view name = openTag(empty);
        if (name != "dict" && name != "array") {
            // A temporary node, so that scalars go through the same conversion and range checks as
            // when they are kept.
            Node n(scalarType(name));
            scalar(name, empty, n);
            return;
        }
        if (empty) return;
        const bool dict = name == "dict";
        // The keys seen, on a stack shared by every level (this one's from `first`) while few,
        // in a set of their own once many.
        const std::size_t first = skippedKeys_.size();
        std::unordered_set<std::string> many;
        for (;;) {
            skipMisc();
            if (at("</")) {
                closeTag(name);
                // Drops this level's keys, so that the enclosing dictionary again finds its own
                // keys at the top of the stack.
                skippedKeys_.resize(first);
                return;
            }
            if (dict) {
                // Computed again for each key, since reading a nested value may have grown the
                // vector and moved its storage.
                const auto seen = skippedKeys_.begin() + static_cast<std::ptrdiff_t>(first);
                std::string k = key([&](const std::string& n) {
                    return !many.empty()
                               ? many.count(n) != 0
                               : std::find(seen, skippedKeys_.end(), n) != skippedKeys_.end();
                });
                if (many.empty() && skippedKeys_.size() - first < kIndexFrom) {
                    skippedKeys_.push_back(std::move(k));
                } else {
                    // Reached first by the seventeenth key: the sixteen on the stack are copied
                    // into the set, which then answers for this level. They also stay on the stack
                    // until the level closes, so the positions of deeper levels are unaffected.
                    if (many.empty()) many.insert(seen, skippedKeys_.end());
                    many.insert(std::move(k));
                }
            }
            skip(depth + 1);
        }
    }

    std::unique_ptr<Node> dictionary(std::size_t depth, bool empty) {
        auto n = newNode(Type::Dictionary);
        if (empty) return n;
        // Room for a few entries, which spares small dictionaries the first reallocations.
        n->entries.reserve(4);
        for (;;) {
            skipMisc();
            if (at("</")) {
                closeTag("dict");
                return n;
            }
            std::string k =
                key([&](const std::string& name) { return findEntry(*n, name) != nullptr; });
            // The cursor is on the value's start tag here, so the span covers the element without
            // the white space around it.
            const std::size_t begin = p_;
            auto item = value(depth + 1);
            if (located_ != nullptr && depth + 1 == locateDepth_ && k == locateKey_)
                located_->push_back({View(item.get()), Span{begin, p_}});
            // Moving the pointer does not move the node, so a View just listed in `located_` stays
            // good once the item belongs to the dictionary.
            addEntry(*n, std::move(k), std::move(item));
        }
    }

    std::unique_ptr<Node> array(std::size_t depth, bool empty) {
        auto n = newNode(Type::Array);
        if (empty) return n;
        for (;;) {
            skipMisc();
            if (at("</")) {
                closeTag("array");
                return n;
            }
            n->entries.push_back({std::string(), value(depth + 1)});
        }
    }

    std::string_view x_;
    std::string_view locateKey_;
    // Counted as value() counts depth: an entry of the root dictionary has its value at depth 1.
    std::size_t locateDepth_ = 0;
    // Null when nothing is to be located, which is how dictionary() tells the two uses apart.
    std::vector<Located>* located_ = nullptr;
    std::vector<std::string> skippedKeys_;
    // The next byte to read, from 0 up to and including the size of the text.
    std::size_t p_ = 0;
    // Reused for numbers, dates and base64, so that a document with many of them does not allocate
    // for each.
    std::string scratch_;
};

// XML holds no NUL; text is UTF-8 throughout. Checked once for the whole document.
Value parseXml(std::string_view bytes, XmlReader reader) {
    // Checking before reading lets the reader copy runs of text and keys without looking at their
    // encoding again.
    checkText(bytes);
    return Access::own(reader.document());
}

// ---- XML, written as libplist writes it ----

class XmlWriter {
  public:
    explicit XmlWriter(std::string& out) : out_(out) {}

    void document(const Node& root) {
        out_ += kHeader;
        // Depth 0 puts the root at the left margin, level with the plist element.
        value(root, 0);
        out_ += kTrailer;
    }

    // One entry of a root dictionary: a value to write, or the bytes of one read before.
    struct RootEntry {
        std::string_view key;
        // Null selects `kept` instead. Key, value and bytes are all borrowed and must last until
        // document returns.
        const Node* value;
        std::string_view kept;
    };

    // A root dictionary of these entries, as document writes one.
    void document(const std::vector<RootEntry>& entries) {
        // The layout has to stay equal to what value() produces for a dictionary node at depth 0;
        // otherwise an unchanged file would differ after being rewritten.
        out_ += kHeader;
        if (entries.empty()) {
            out_ += "<dict/>\n";
        } else {
            out_ += "<dict>\n";
            for (const RootEntry& entry : entries) {
                key(entry.key, 1);
                indent(1);
                if (entry.value != nullptr)
                    element(*entry.value, 1);
                else
                    out_ += entry.kept;
                out_ += '\n';
            }
            out_ += "</dict>\n";
        }
        out_ += kTrailer;
    }

    // A value's element alone, as it is written `depth` deep: no indent before it, no line end.
    void element(const Node& n, std::size_t depth) {
        // The same limit as the readers have, so that what is written can be read again. An Error
        // thrown here or below leaves partial text in `out_`, which the callers abandon with the
        // exception.
        if (depth >= kMaxDepth) tooDeep();
        switch (n.type) {
            case Type::Boolean:
                out_ += n.flag ? "<true/>" : "<false/>";
                break;
            case Type::Integer: {
                // The longest texts have 20 characters: 18446744073709551615, and the lowest
                // signed value with its sign.
                char buffer[24];
                // A wide integer is printed as unsigned; as signed it would appear negative and be
                // read back as another value.
                auto end = n.wide ? std::to_chars(buffer, buffer + sizeof buffer,
                                                  static_cast<std::uint64_t>(n.integer))
                                        .ptr
                                  : std::to_chars(buffer, buffer + sizeof buffer, n.integer).ptr;
                out_ += "<integer>";
                out_.append(buffer, end);
                out_ += "</integer>";
                break;
            }
            case Type::Real:
                // Values made through the API reach the tree unchecked, so reals, like dates
                // below, are checked at this point.
                checkReal(n.real);
                out_ += "<real>";
                real(n.real);
                out_ += "</real>";
                break;
            case Type::Date:
                checkDate(n.real);
                out_ += "<date>";
                date(n.real);
                out_ += "</date>";
                break;
            case Type::String:
                out_ += "<string>";
                escaped(n.text);
                out_ += "</string>";
                break;
            case Type::Data:
                data(n.text, depth);
                break;
            case Type::Array:
            case Type::Dictionary: {
                const bool dict = n.type == Type::Dictionary;
                if (n.entries.empty()) {
                    out_ += dict ? "<dict/>" : "<array/>";
                    break;
                }
                out_ += dict ? "<dict>\n" : "<array>\n";
                for (const Entry& entry : n.entries) {
                    if (dict) key(entry.key, depth + 1);
                    value(*entry.node, depth + 1);
                }
                // The end tag lines up with the line the element began on. The line end after it
                // belongs to the caller, which is what lets an element replace a span in existing
                // text.
                indent(depth);
                out_ += dict ? "</dict>" : "</array>";
                break;
            }
            case Type::Uid:
                throw Error("property list: UID values are not supported");
        }
    }

  private:
    static constexpr std::string_view kHeader =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    static constexpr std::string_view kTrailer = "</plist>\n";

    void value(const Node& n, std::size_t depth) {
        indent(depth);
        element(n, depth);
        out_ += '\n';
    }

    void key(std::string_view name, std::size_t depth) {
        indent(depth);
        out_ += "<key>";
        escaped(name);
        out_ += "</key>\n";
    }

    void indent(std::size_t depth) { out_.append(depth, '\t'); }

    void escaped(std::string_view text) {
        // Copies unchanged runs whole and breaks them just at the three characters that need
        // replacing. Quotes may stay, because the text goes between tags and not into an
        // attribute.
        std::size_t from = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const char* with = c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : nullptr;
            if (with == nullptr) continue;
            out_.append(text.data() + from, i - from);
            out_ += with;
            from = i + 1;
        }
        out_.append(text.data() + from, text.size() - from);
    }

    void real(double number) {
        // Negative zero compares equal to 0, so its sign is written out by hand; without it the
        // value would come back with different bits.
        if (number == 0) {
            out_ += std::signbit(number) ? "-0.0" : "0.0";
        } else if (std::isnan(number)) {
            out_ += std::signbit(number) ? "-nan" : "nan";
        } else if (std::isinf(number)) {
            out_ += number > 0 ? "+infinity" : "-infinity";
        } else {
            char buffer[32];
            // Seventeen significant digits are enough to restore a double exactly, at the price of
            // longer text: 0.1 is written as 0.10000000000000001. The longest result, with sign
            // and three-digit exponent, has 24 characters.
            auto end = std::to_chars(buffer, buffer + sizeof buffer, number,
                                     std::chars_format::general, 17)
                           .ptr;
            out_.append(buffer, end);
        }
    }

    void date(double seconds) {
        // The caller has run checkDate, so the number is whole and in range and the conversion is
        // exact.
        const auto whole = static_cast<std::int64_t>(seconds) + kEpoch2001;
        std::int64_t days = whole / 86400, rest = whole % 86400;
        // Division truncates toward zero, which is wrong for times before 1970. One second before
        // it, -1, gives day 0 and rest -1, corrected to day -1 and rest 86399, that is 23:59:59.
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        const Civil c = civilFromDays(days);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                      static_cast<long long>(c.year), c.month, c.day,
                      static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                      static_cast<long long>(rest % 60));
        out_ += buffer;
    }

    // Lines of 76 columns, tabs counting 8, indented as deep as the element up to 8 tabs.
    void data(std::string_view bytes, std::size_t depth) {
        const std::size_t tabs = depth < 8 ? depth : 8;
        // From 76 characters at depth 0 down to 12 at depth 8 and beyond. Each possible width is a
        // multiple of four, so base64 groups are not split across lines.
        const std::size_t width = 76 - 8 * tabs;
        const std::string encoded = base64::encode(bytes);
        out_ += "<data>\n";
        for (std::size_t at = 0; at < encoded.size(); at += width) {
            indent(tabs);
            out_.append(encoded, at, width);
            out_ += '\n';
        }
        // Uses the real depth, not the capped one, so below eight levels the end tag is indented
        // further than the data.
        indent(depth);
        out_ += "</data>";
    }

    std::string& out_;
};

// Bytes a tree takes in XML, roughly, so that the text is allocated once.
std::size_t xmlEstimate(const Node& n, std::size_t depth) {
    // A third more for base64, plus a flat allowance for tags and indentation. It sets a capacity
    // and nothing else, so a poor guess costs a reallocation or some memory, not correctness.
    std::size_t size = depth + 24 + n.text.size() * 4 / 3;
    for (const Entry& entry : n.entries)
        size += depth + 12 + entry.key.size() + xmlEstimate(*entry.node, depth + 1);
    return size;
}

}  // namespace

namespace {

// ---- Binary ----

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    // Reads without checking bounds, so the range must be known to lie inside the bytes; widths
    // are at most 8. The bytes 01 02 read as 258.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// Reads objects from the top one down, recursively but no deeper than kMaxDepth. An object may be
// referred to more than once (writers share equal scalars), but never from inside itself, and
// the values built never outnumber the bytes, so that shared containers cannot multiply a small
// file into a huge tree.
class BinaryReader {
  public:
    explicit BinaryReader(std::string_view b) : b_(b), budget_(b.size()) {}

    std::unique_ptr<Node> document() {
        // Room for the magic and the trailer is assured first, because the trailer is found by
        // counting back from the end.
        if (b_.size() < kBinaryMagic.size() + kTrailerSize || !b_.starts_with(kBinaryMagic))
            malformed();
        const std::size_t t = b_.size() - kTrailerSize;
        offsetSize_ = static_cast<unsigned char>(b_[t + 6]);
        refSize_ = static_cast<unsigned char>(b_[t + 7]);
        count_ = bigEndian(b_, t + 8, 8);
        const std::uint64_t top = bigEndian(b_, t + 16, 8);
        table_ = bigEndian(b_, t + 24, 8);
        // Zero sizes are ruled out before the division and a table beyond the trailer before the
        // subtraction. Dividing instead of multiplying keeps a huge count from overflowing: with
        // 10 bytes of table and 2-byte offsets, more than 5 objects are refused.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || top >= count_ ||
            table_ < kBinaryMagic.size() || table_ > t || count_ > (t - table_) / offsetSize_)
            malformed();
        // The count is now known to be no larger than the file, so this allocation is bounded by
        // it.
        open_.assign(count_, 0);
        return object(top, 0);
    }

  private:
    std::size_t offsetOf(std::uint64_t object) const {
        if (object >= count_) malformed();
        const std::uint64_t at = bigEndian(b_, table_ + object * offsetSize_, offsetSize_);
        // An object has to start between the magic and the offset table, so its marker byte can be
        // read without a further test.
        if (at < kBinaryMagic.size() || at >= table_) malformed();
        return at;
    }

    // The length of the object whose marker is at `at`, and where its content starts; the
    // content, `unit` bytes per element, must end before the offset table.
    std::uint64_t length(std::size_t at, std::size_t unit, std::size_t& start) const {
        std::uint64_t n = static_cast<unsigned char>(b_[at]) & 0xF;
        start = at + 1;
        // Lengths of 15 and more follow the marker as an integer object of their own. The bytes 5F
        // 10 14 announce 20 characters, and the content starts three bytes after the marker.
        if (n == 0xF) {
            if (start >= table_) malformed();
            const unsigned marker = static_cast<unsigned char>(b_[start]);
            const std::size_t width = std::size_t{1} << (marker & 0xF);
            if ((marker >> 4) != 0x1 || width > 8 || width > table_ - start - 1) malformed();
            n = bigEndian(b_, start + 1, width);
            start += 1 + width;
        }
        // Division again, so a large count cannot overflow. Passing this test is what allows the
        // callers to read and reserve for `n` elements.
        if (n > (table_ - start) / unit) malformed();
        return n;
    }

    std::uint64_t reference(std::size_t at) const { return bigEndian(b_, at, refSize_); }

    void text(std::size_t at, unsigned kind, std::string& out) const {
        std::size_t start = 0;
        if (kind == 0x5) {
            const std::uint64_t n = length(at, 1, start);
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned char c = static_cast<unsigned char>(b_[start + i]);
                if (c == 0) containsNul();
                // One-byte strings are ASCII by definition; anything beyond that belongs in the
                // UTF-16 form.
                if (c >= 0x80) throw Error("property list: string is not UTF-8");
            }
            out.assign(b_.data() + start, n);
            return;
        }
        const std::uint64_t n = length(at, 2, start);
        out.clear();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t unit = static_cast<std::uint32_t>(bigEndian(b_, start + 2 * i, 2));
            if (unit == 0) containsNul();
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                // A pair cut off by the end of the string gets 0 as its second half, which the
                // next test refuses along with halves in the wrong order.
                const std::uint32_t low =
                    i + 1 < n ? static_cast<std::uint32_t>(bigEndian(b_, start + 2 * i + 2, 2)) : 0;
                if (unit > 0xDBFF || low < 0xDC00 || low > 0xDFFF)
                    throw Error("property list: string is not UTF-8");
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600. The second
                // half is then skipped.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
            appendUtf8(out, unit);
        }
    }

    std::string key(std::uint64_t object) const {
        const std::size_t at = offsetOf(object);
        const unsigned kind = static_cast<unsigned char>(b_[at]) >> 4;
        // Keys have to be strings, in either of the two encodings.
        if (kind != 0x5 && kind != 0x6) malformed();
        std::string name;
        text(at, kind, name);
        checkKeyName(name);
        return name;
    }

    std::unique_ptr<Node> object(std::uint64_t index, std::size_t depth) {
        if (depth >= kMaxDepth) tooDeep();
        // Paid for every value built, not every distinct object: a shared object is built anew at
        // each reference and costs again each time.
        if (budget_-- == 0) malformed();
        const std::size_t at = offsetOf(index);
        const unsigned marker = static_cast<unsigned char>(b_[at]);
        const unsigned kind = marker >> 4, low = marker & 0xF;
        switch (kind) {
            case 0x0: {
                // Null and fill markers share this kind and have no counterpart among the node
                // types.
                if (low != 0x8 && low != 0x9) malformed();
                auto n = newNode(Type::Boolean);
                n->flag = low == 0x9;
                return n;
            }
            case 0x1: {
                const std::size_t width = std::size_t{1} << low;
                if (low > 4 || width > table_ - at - 1) malformed();
                auto n = newNode(Type::Integer);
                if (low < 4) {
                    // One, two and four bytes are zero-extended, so a single FF is 255, while
                    // eight bytes hold a signed number and eight times FF is -1.
                    n->integer = static_cast<std::int64_t>(bigEndian(b_, at + 1, width));
                    return n;
                }
                // Sixteen bytes only for what eight cannot hold: unsigned above the signed range.
                const std::uint64_t high = bigEndian(b_, at + 1, 8),
                                    value = bigEndian(b_, at + 9, 8);
                if (high != 0 || value <= kSignBit - 1) malformed();
                n->integer = static_cast<std::int64_t>(value);
                n->wide = true;
                return n;
            }
            case 0x2:
            case 0x3: {
                const bool date = kind == 0x3;
                // Reals come in four or eight bytes, dates in eight. The shift is compared with
                // what is left before the table, so the reads below stay inside it.
                if ((low != 2 && low != 3) || (date && low != 3) ||
                    (std::size_t{1} << low) > table_ - at - 1)
                    malformed();
                auto n = newNode(date ? Type::Date : Type::Real);
                if (low == 2) {
                    const auto bits = static_cast<std::uint32_t>(bigEndian(b_, at + 1, 4));
                    float single = 0;
                    std::memcpy(&single, &bits, sizeof single);
                    n->real = single;
                } else {
                    const std::uint64_t bits = bigEndian(b_, at + 1, 8);
                    std::memcpy(&n->real, &bits, sizeof n->real);
                }
                // Refused here already, so that a tree read from binary can also be written as
                // XML.
                if (date)
                    checkDate(n->real);
                else
                    checkReal(n->real);
                return n;
            }
            case 0x4: {
                std::size_t start = 0;
                const std::uint64_t size = length(at, 1, start);
                auto n = newNode(Type::Data);
                n->text.assign(b_.data() + start, size);
                return n;
            }
            case 0x5:
            case 0x6: {
                auto n = newNode(Type::String);
                text(at, kind, n->text);
                return n;
            }
            case 0x8:
                throw Error("property list: UID values are not supported");
            case 0xA:
            case 0xD: {
                const bool dict = kind == 0xD;
                std::size_t start = 0;
                // A dictionary stores two references per entry, its keys first and then its
                // values. The length check covers both halves.
                const std::uint64_t n = length(at, refSize_ * (dict ? 2 : 1), start);
                if (open_[index] != 0) malformed();  // a container that holds itself
                open_[index] = 1;
                auto container = newNode(dict ? Type::Dictionary : Type::Array);
                container->entries.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // With three entries, references 0 to 2 name the keys and 3 to 5 the values,
                    // so entry 1 has its key at 1 and its value at 4.
                    const std::uint64_t item = reference(start + (dict ? n + i : i) * refSize_);
                    if (!dict) {
                        container->entries.push_back({std::string(), object(item, depth + 1)});
                        continue;
                    }
                    std::string name = key(reference(start + i * refSize_));
                    // Refused as in XML, where a repeated key is malformed too; addEntry also
                    // depends on it.
                    if (findEntry(*container, name) != nullptr) malformed();
                    addEntry(*container, std::move(name), object(item, depth + 1));
                }
                // Cleared once the container is complete, so a sibling may refer to the same
                // object again; just a reference from within is a cycle.
                open_[index] = 0;
                return container;
            }
            default:
                malformed();
        }
    }

    std::string_view b_;
    std::size_t offsetSize_ = 0, refSize_ = 0;
    // `table_` is where the offset table starts, and thereby also the end of the space objects may
    // occupy.
    std::uint64_t count_ = 0, table_ = 0;
    // One flag per object number, set while that container is being built.
    std::vector<unsigned char> open_;
    // Values that may still be built, starting at the number of bytes in the file.
    std::size_t budget_;
};

void appendBigEndian(std::string& out, std::uint64_t value, std::size_t width) {
    // Tests and then decrements, so the unsigned counter ends after index 0 without wrapping. The
    // value 258 in two bytes comes out as 01 02.
    for (std::size_t i = width; i-- > 0;)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::size_t widthFor(std::uint64_t value) {
    // At least one byte even for 0. 255 fits in one and 256 takes two; the bound of 8 also keeps
    // the shift below 64.
    std::size_t width = 1;
    while (width < 8 && (value >> (8 * width)) != 0)
        ++width;
    return width;
}

// Objects in breadth-first order, so that a container's children are numbered together: an
// array's items from `first`, a dictionary's keys from `first` and its values after them.
class BinaryWriter {
  public:
    // First numbers every key and value, then writes them, because a reference can be written only
    // once the number and the reference width are known. The result is moved out at the end, so
    // one writer serves for one document.
    std::string document(const Node& root) {
        items_.push_back({&root, nullptr, 0});
        // Goes by index because the vector grows while it is walked; an iterator or a reference
        // would be left dangling by a reallocation.
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Node* n = items_[i].node;
            if (n == nullptr || (n->type != Type::Array && n->type != Type::Dictionary)) continue;
            if (items_.size() > std::numeric_limits<std::size_t>::max() / 4) malformed();
            // Recorded before the children are queued. A root dictionary of two entries is object
            // 0, its keys are 1 and 2 and its values 3 and 4.
            items_[i].first = items_.size();
            if (n->type == Type::Dictionary)
                for (const Entry& entry : n->entries)
                    items_.push_back({nullptr, &entry.key, 0});
            for (const Entry& entry : n->entries)
                items_.push_back({entry.node.get(), nullptr, 0});
        }
        // Sized for the highest object number: 256 objects still fit one-byte references, 257 need
        // two.
        refSize_ = widthFor(items_.size() - 1);
        out_ = kBinaryMagic;
        std::vector<std::uint64_t> offsets;
        offsets.reserve(items_.size());
        for (const Item& item : items_) {
            offsets.push_back(out_.size());
            if (item.key != nullptr)
                text(*item.key);
            else
                object(item);
        }
        const std::uint64_t table = out_.size();
        // Objects are written one after another, so the last offset is the largest and decides the
        // width for all of them.
        const std::size_t offsetSize = widthFor(offsets.back());
        for (std::uint64_t offset : offsets)
            appendBigEndian(out_, offset, offsetSize);
        // The trailer, in the layout BinaryReader expects: the two widths follow six zero bytes,
        // and then come three 8-byte numbers.
        out_.append(6, '\0');
        out_ += static_cast<char>(offsetSize);
        out_ += static_cast<char>(refSize_);
        appendBigEndian(out_, items_.size(), 8);
        // The root was queued first, so the top object is number 0.
        appendBigEndian(out_, 0, 8);
        appendBigEndian(out_, table, 8);
        return std::move(out_);
    }

  private:
    // Either a value or a dictionary key: exactly one of `node` and `key` is set, and both are
    // borrowed from the tree. `first` has a meaning for containers alone.
    struct Item {
        const Node* node;
        const std::string* key;
        std::size_t first;
    };

    void marker(unsigned kind, std::uint64_t n) {
        // A count of exactly 15 takes the long form as well, since that nibble value announces it.
        // Twenty ASCII characters thus start with 5F 10 14.
        if (n < 0xF) {
            out_ += static_cast<char>((kind << 4) | n);
            return;
        }
        out_ += static_cast<char>((kind << 4) | 0xF);
        integer(static_cast<std::int64_t>(n));
    }

    void integer(std::int64_t value) {
        const auto u = static_cast<std::uint64_t>(value);
        // The exponent of the byte count. Negative numbers take all eight bytes because shorter
        // forms are read as unsigned: 300 becomes 11 01 2C, and -1 becomes 13 followed by eight
        // times FF.
        const unsigned log = value < 0 || u > 0xFFFFFFFF ? 3 : u > 0xFFFF ? 2 : u > 0xFF ? 1 : 0;
        out_ += static_cast<char>(0x10 | log);
        appendBigEndian(out_, u, std::size_t{1} << log);
    }

    void text(std::string_view s) {
        bool ascii = true;
        for (char c : s)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            marker(0x5, s.size());
            out_ += s;
            return;
        }
        // Well-formed UTF-8 (checked when the text entered the tree) to UTF-16 big-endian.
        std::vector<std::uint16_t> units;
        // UTF-16 does not need more units than UTF-8 has bytes, so this one allocation is enough.
        units.reserve(s.size());
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            // The lead byte tells the length. Reading the bytes after it without a bounds test
            // relies on the text being well-formed.
            const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            i += len;
            // Characters beyond 16 bits become a pair: U+1F600 leaves F600 after the subtraction
            // and gives D83D DE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                units.push_back(static_cast<std::uint16_t>(cp));
            }
        }
        // The length counts 16-bit units, not bytes, so a single U+00E9 is written as 61 00 E9.
        marker(0x6, units.size());
        for (std::uint16_t unit : units)
            appendBigEndian(out_, unit, 2);
    }

    void object(const Item& item) {
        const Node& n = *item.node;
        switch (n.type) {
            case Type::Boolean:
                out_ += n.flag ? '\x09' : '\x08';
                return;
            case Type::Integer:
                // Sixteen bytes with an empty upper half, the form from which the reader sets
                // `wide` again. In eight bytes the number would be read as negative.
                if (n.wide) {
                    out_ += '\x14';
                    appendBigEndian(out_, 0, 8);
                    appendBigEndian(out_, static_cast<std::uint64_t>(n.integer), 8);
                } else {
                    integer(n.integer);
                }
                return;
            case Type::Real:
            case Type::Date: {
                if (n.type == Type::Real)
                    checkReal(n.real);
                else
                    checkDate(n.real);
                out_ += n.type == Type::Real ? '\x23' : '\x33';
                appendBigEndian(out_, bitsOf(n.real), 8);
                return;
            }
            case Type::String:
                text(n.text);
                return;
            case Type::Data:
                marker(0x4, n.text.size());
                out_ += n.text;
                return;
            case Type::Array:
            case Type::Dictionary: {
                const bool dict = n.type == Type::Dictionary;
                const std::size_t count = n.entries.size();
                // Counts entries; a dictionary's reader doubles it to find the references.
                marker(dict ? 0xD : 0xA, count);
                // The children were numbered consecutively, keys before values, which is just the
                // order in which the references must stand, so no lookup is needed.
                for (std::size_t i = 0; i < count * (dict ? 2 : 1); ++i)
                    appendBigEndian(out_, item.first + i, refSize_);
                return;
            }
            case Type::Uid:
                break;
        }
        throw Error("property list: UID values are not supported");
    }

    std::vector<Item> items_;
    std::size_t refSize_ = 1;
    std::string out_;
};

}  // namespace

Value parse(std::string_view bytes) {
    // Bytes without the magic, an empty input included, go to the XML reader and fail there if
    // they are not XML.
    if (bytes.starts_with(kBinaryMagic)) return Access::own(BinaryReader(bytes).document());
    return parseXml(bytes, XmlReader(bytes));
}

Value parseLocating(std::string_view bytes, std::string_view key, std::size_t depth,
                    std::vector<Located>& found) {
    // Cleared first, so binary input, which has no XML spans, yields an empty list. For XML the
    // Views point into the returned tree, which has to be kept alive while they are used; moving
    // the Value does not disturb them.
    found.clear();
    if (bytes.starts_with(kBinaryMagic)) return parse(bytes);
    return parseXml(bytes, XmlReader(bytes, key, depth, found));
}

std::string replaceSpans(std::string_view xml, const std::vector<Replacement>& replacements) {
    std::string out;
    out.reserve(xml.size() + xml.size() / 8);
    XmlWriter writer(out);
    // How much of the input has been dealt with. With 100 bytes and one span from 40 to 60, bytes
    // 0 to 39 are copied, the new element is written, and bytes 60 to 99 follow.
    std::size_t kept = 0;
    for (const Replacement& r : replacements) {
        // Spans must be ascending and must not overlap; starting before `kept` breaks that.
        // Checking the end against the size covers the beginning too, as it is not after the end.
        if (r.span.begin < kept || r.span.end < r.span.begin || r.span.end > xml.size())
            throw Error("property list: replaced spans out of order");
        out.append(xml.substr(kept, r.span.begin - kept));
        // The indentation before the element is still in the copied text, so just the element is
        // written, with `depth` setting the indentation of its inner lines.
        writer.element(nodeOf(r.value), r.depth);
        kept = r.span.end;
    }
    out.append(xml.substr(kept));
    return out;
}

std::string replaceRootEntries(std::string_view bytes, const std::vector<RootChange>& changes) {
    // Done for all changes before anything else, so that a refused key is reported whatever the
    // file holds. The XML writer does not check keys itself.
    for (const RootChange& change : changes)
        checkKey(change.key);
    // Binary input has no spans to keep, so it is parsed in full, and the result is XML all the
    // same.
    if (bytes.starts_with(kBinaryMagic)) {
        Value root = parse(bytes);
        if (!root.isDictionary()) throw Error("property list: the root is not a dictionary");
        for (const RootChange& change : changes)
            change.value ? root.set(change.key, *change.value) : root.remove(change.key);
        return toXml(root);
    }
    // This path creates its reader without parseXml, so the check of the whole text has to be made
    // here.
    checkText(bytes);
    // Has to stay alive until the document is written: the entries below borrow their keys from
    // it.
    const auto read = XmlReader(bytes).rootEntries();
    std::vector<XmlWriter::RootEntry> entries;
    entries.reserve(read.size() + changes.size());
    for (const auto& [key, span] : read)
        entries.push_back({key, nullptr, bytes.substr(span.begin, span.end - span.begin)});
    std::size_t added = 0;
    for (const RootChange& change : changes) {
        // Looks among the entries as changed so far, so the later of two changes to one key wins.
        // A replaced value keeps its place and a new key goes to the end: with A and B stored,
        // removing B and setting C leaves A, C.
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const auto& e) { return e.key == change.key; });
        const Node* value = change.value ? &nodeOf(change.value->view()) : nullptr;
        if (entry == entries.end()) {
            // Removing a key that is not there is no change.
            if (value) entries.push_back({change.key, value, {}});
        } else if (value) {
            *entry = {change.key, value, {}};
        } else {
            entries.erase(entry);
        }
        // Depth 1, where values of the root dictionary are written.
        if (value) added += xmlEstimate(*value, 1);
    }
    std::string out;
    out.reserve(bytes.size() + added + 256);
    XmlWriter(out).document(entries);
    return out;
}

std::string toBinary(const Value& value) {
    return BinaryWriter().document(nodeOf(value.view()));
}

std::string toXml(const Value& value) {
    const Node& root = nodeOf(value.view());
    std::string out;
    // The extra bytes make room for the header and the trailer, which the estimate leaves out.
    out.reserve(xmlEstimate(root, 0) + 256);
    XmlWriter(out).document(root);
    return out;
}

}  // namespace platform::plist
