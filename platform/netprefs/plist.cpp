#include "platform/netprefs/plist.h"

#include <plist/plist.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/unicode.h"

namespace platform::plist {

struct Node;

// One child of a container: a dictionary's entry, or an array's item with an empty key. Nodes
// live on the heap so that a borrowed View stays where it is while siblings come and go.
struct Entry {
    std::string key;
    std::unique_ptr<Node> node;
};

struct Node {
    Type type;
    // An integer read as unsigned because it is above the signed range; the formats keep the
    // difference (-1 and 18446744073709551615 are different values).
    bool wide = false;
    union {
        bool flag;
        std::int64_t integer;
        double real;  // also a date: seconds since 2001-01-01 00:00:00 UTC
    };
    std::string text;  // String and Data
    std::vector<Entry> entries;
    // Large dictionaries only: key -> position, so that building and reading one stays linear.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;

    explicit Node(Type t) : type(t), integer(0) {}
};

// Value's private constructor and node, for this file.
struct Access {
    static Value own(std::unique_ptr<Node> node) noexcept { return Value(node.release()); }
    static std::unique_ptr<Node> take(Value& value) noexcept {
        return std::unique_ptr<Node>(static_cast<Node*>(std::exchange(value.node_, nullptr)));
    }
};

namespace {

// libplist 2.2, and our own reader and writer, recurse; hostile nesting must not exhaust the
// stack.
constexpr std::size_t kMaxDepth = 128;
// Dictionaries of more entries than this get an index.
constexpr std::size_t kIndexFrom = 16;

[[noreturn]] void tooDeep() {
    throw Error("property list: nested too deeply");
}
[[noreturn]] void malformed() {
    throw Error("property list: cannot parse");
}
[[noreturn]] void containsNul() {
    throw Error("property list: string contains NUL");
}

const Node& nodeOf(View view) {
    return *static_cast<const Node*>(view.node());
}
Node& nodeOf(const Ref& ref) {
    return *static_cast<Node*>(ref.node());
}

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
    if (std::memchr(text.data(), 0, text.size()) != nullptr) containsNul();
    if (!isUtf8(text)) throw Error("property list: string is not UTF-8");
}

// libplist's binary writer takes a dictionary holding this key for an archiver's UID and reads
// uninitialised memory; what it writes then varies (an entry lost, a crash).
constexpr std::string_view kUidKey = "CF$UID";

void checkKeyName(std::string_view key) {
    if (key == kUidKey) throw Error("property list: reserved dictionary key");
}

void checkKey(std::string_view key) {
    checkText(key);
    checkKeyName(key);
}

constexpr std::uint64_t kQuietNaN = 0x7ff8000000000000;
constexpr std::uint64_t kSignBit = 0x8000000000000000;

std::uint64_t bitsOf(double number) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &number, sizeof bits);
    return bits;
}

// XML has words for the two quiet NaNs only.
void checkReal(double number) {
    if (std::isnan(number) && (bitsOf(number) & ~kSignBit) != kQuietNaN)
        throw Error("property list: NaN with a payload");
}

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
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
const std::int64_t kFirstDate = daysFromCivil(1, 1, 1) * 86400 - kEpoch2001;
const std::int64_t kLastDate = daysFromCivil(10000, 1, 1) * 86400 - kEpoch2001 - 1;

// The XML form holds whole seconds of years 1 to 9999 only; the binary form more.
void checkDate(double seconds) {
    if (!(seconds >= static_cast<double>(kFirstDate) &&
          seconds <= static_cast<double>(kLastDate)) ||
        std::floor(seconds) != seconds)
        throw Error("property list: date not representable");
}

bool equalNodes(const Node& a, const Node& b);

const Node* findEntry(const Node& dict, std::string_view key) {
    if (dict.index) {
        auto found = dict.index->find(std::string(key));
        return found == dict.index->end() ? nullptr : dict.entries[found->second].node.get();
    }
    for (const Entry& entry : dict.entries)
        if (entry.key == key) return entry.node.get();
    return nullptr;
}

bool equalNodes(const Node& a, const Node& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case Type::Boolean:
            return a.flag == b.flag;
        case Type::Integer:
            return a.integer == b.integer && a.wide == b.wide;
        case Type::Real:
            // Bitwise, so that a value equals its own round trip even when it is NaN.
            return bitsOf(a.real) == bitsOf(b.real);
        case Type::Date:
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

std::unique_ptr<Node> copyNode(const Node& from) {
    auto to = std::make_unique<Node>(from.type);
    to->wide = from.wide;
    to->integer = from.integer;
    to->text = from.text;
    to->entries.reserve(from.entries.size());
    for (const Entry& entry : from.entries)
        to->entries.push_back({entry.key, copyNode(*entry.node)});
    if (from.index)
        to->index = std::make_unique<std::unordered_map<std::string, std::size_t>>(*from.index);
    return to;
}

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
    dict.entries.push_back({std::move(key), std::move(value)});
    if (dict.index)
        dict.index->emplace(dict.entries.back().key, dict.entries.size() - 1);
    else if (dict.entries.size() > kIndexFrom)
        reindex(dict);
}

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
    addEntry(dict, std::string(key), std::move(value));
}

std::unique_ptr<Node> newNode(Type type) {
    return std::make_unique<Node>(type);
}

}  // namespace

Value::Value(const Value& other)
    : node_(copyNode(*static_cast<const Node*>(other.node_)).release()) {}
Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}
Value::Value(Value&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
Value& Value::operator=(Value&& other) noexcept {
    std::swap(node_, other.node_);
    return *this;
}
Value::~Value() {
    delete static_cast<Node*>(node_);
}

Value Value::dictionary() {
    return Access::own(newNode(Type::Dictionary));
}
Value Value::array() {
    return Access::own(newNode(Type::Array));
}
Value Value::string(std::string_view text) {
    checkText(text);
    auto n = newNode(Type::String);
    n->text = text;
    return Access::own(std::move(n));
}
Value Value::integer(std::int64_t number) {
    auto n = newNode(Type::Integer);
    n->integer = number;
    return Access::own(std::move(n));
}
Value Value::real(double number) {
    auto n = newNode(Type::Real);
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
    n->text = bytes;
    return Access::own(std::move(n));
}
Value Value::date(std::int32_t seconds, std::int32_t microseconds) {
    auto n = newNode(Type::Date);
    n->real = static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000;
    return Access::own(std::move(n));
}

// View and Ref: borrowed nodes, nothing copied unless asked for.

Type View::type() const {
    return nodeOf(*this).type;
}

std::optional<std::string_view> View::stringView() const {
    if (type() != Type::String) return std::nullopt;
    return std::string_view(nodeOf(*this).text);
}

std::optional<std::string> View::asString() const {
    if (auto text = stringView()) return std::string(*text);
    return std::nullopt;
}

std::optional<std::int64_t> View::asInteger() const {
    if (type() != Type::Integer) return std::nullopt;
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
    if (!isDictionary()) return std::nullopt;
    const Node* item = findEntry(nodeOf(*this), key);
    if (item == nullptr) return std::nullopt;
    return View(item);
}

bool View::contains(std::string_view key) const {
    return get(key).has_value();
}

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
    return isArray() ? nodeOf(*this).entries.size() : 0;
}

std::optional<View> View::at(std::size_t index) const {
    if (index >= size()) return std::nullopt;
    return View(nodeOf(*this).entries[index].node.get());
}

Value View::copy() const {
    return Access::own(copyNode(nodeOf(*this)));
}

bool View::operator==(const View& other) const {
    return equalNodes(nodeOf(*this), nodeOf(other));
}

std::optional<Ref> Ref::get(std::string_view key) const {
    auto item = View::get(key);
    return item ? std::optional<Ref>(Ref(const_cast<void*>(item->node()))) : std::nullopt;
}

std::optional<Ref> Ref::at(std::size_t index) const {
    auto item = View::at(index);
    return item ? std::optional<Ref>(Ref(const_cast<void*>(item->node()))) : std::nullopt;
}

void Ref::set(std::string_view key, Value value) const {
    if (!isDictionary()) throw Error("property list: not a dictionary");
    checkKey(key);
    setEntry(nodeOf(*this), key, Access::take(value));
}

void Ref::remove(std::string_view key) const {
    if (!isDictionary()) throw Error("property list: not a dictionary");
    Node& dict = nodeOf(*this);
    for (std::size_t i = 0; i < dict.entries.size(); ++i)
        if (dict.entries[i].key == key) {
            dict.entries.erase(dict.entries.begin() + static_cast<std::ptrdiff_t>(i));
            if (dict.index) reindex(dict);
            return;
        }
}

void Ref::append(Value value) const {
    if (!isArray()) throw Error("property list: not an array");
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
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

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
    if (!allDigits(s) || (s.size() > 1 && s[0] == '0')) malformed();
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (error != std::errc() || end != s.data() + s.size()) malformed();
    if (negative) {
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
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !allDigits(whole)) ||
        (!fraction.empty() && !allDigits(fraction)))
        malformed();
    if (e != std::string_view::npos) {
        std::string_view exponent = body.substr(e + 1);
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+'))
            exponent.remove_prefix(1);
        if (!allDigits(exponent)) malformed();
    }
    std::string copy(s);
    n.real = std::strtod(copy.c_str(), nullptr);
}

unsigned twoDigits(std::string_view s, std::size_t at) {
    return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

// YYYY-MM-DDTHH:MM:SSZ exactly, a real day and time of years 1 to 9999.
void parseDate(std::string_view s, Node& n) {
    s = trimmed(s);
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != 'Z')
        malformed();
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (s[i] < '0' || s[i] > '9') malformed();
    const std::int64_t year = twoDigits(s, 0) * 100 + twoDigits(s, 2);
    const unsigned month = twoDigits(s, 5), day = twoDigits(s, 8);
    const unsigned hour = twoDigits(s, 11), minute = twoDigits(s, 14), second = twoDigits(s, 17);
    static constexpr unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        malformed();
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
    std::uint32_t quad = 0;
    int filled = 0, padding = 0;
    for (char c : s) {
        if (isSpace(c)) continue;
        if (c == '=') {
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
    if (filled != 0) malformed();
}

class XmlReader {
  public:
    explicit XmlReader(std::string_view x) : x_(x) {}

    std::unique_ptr<Node> document() {
        skipMisc();
        if (at("<!DOCTYPE")) {
            // No internal subset: it could declare entities, which are not read here.
            const std::size_t end = x_.find('>', p_);
            if (end == std::string_view::npos ||
                x_.substr(p_, end - p_).find('[') != std::string_view::npos)
                malformed();
            skipDeclaration(">");
            skipMisc();
        }
        if (!at("<plist")) malformed();
        p_ += 6;
        attributes();
        if (!at(">")) malformed();
        ++p_;
        skipMisc();
        auto root = value(0);
        skipMisc();
        closeTag("plist");
        skipMisc();
        if (p_ != x_.size()) malformed();
        return root;
    }

  private:
    bool at(std::string_view s) const {
        return x_.size() - p_ >= s.size() && std::memcmp(x_.data() + p_, s.data(), s.size()) == 0;
    }

    void skipPast(std::string_view end) {
        std::size_t found = x_.find(end, p_);
        if (found == std::string_view::npos) malformed();
        p_ = found + end.size();
    }

    void skipSpace() {
        while (p_ < x_.size() && isSpace(x_[p_]))
            ++p_;
    }

    // A declaration or processing instruction up to `end`; markup or references inside are
    // refused, as libplist refuses them.
    void skipDeclaration(std::string_view end) {
        const std::size_t found = x_.find(end, p_);
        if (found == std::string_view::npos ||
            x_.substr(p_ + 1, found - p_ - 1).find_first_of("<&") != std::string_view::npos)
            malformed();
        p_ = found + end.size();
    }

    // White space, comments and processing instructions.
    void skipMisc() {
        for (;;) {
            skipSpace();
            if (at("<!--"))
                skipPast("-->");
            else if (at("<?"))
                skipDeclaration("?>");
            else
                return;
        }
    }

    // name="value" or name='value' pairs, each after white space; their meaning is not read.
    void attributes() {
        for (;;) {
            const std::size_t before = p_;
            skipSpace();
            if (p_ >= x_.size() || x_[p_] == '>' || x_[p_] == '/') return;
            if (p_ == before) malformed();
            const std::size_t name = p_;
            while (p_ < x_.size() &&
                   (std::isalnum(static_cast<unsigned char>(x_[p_])) || x_[p_] == '_' ||
                    x_[p_] == ':' || x_[p_] == '-' || x_[p_] == '.'))
                ++p_;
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
        if (!at(name)) malformed();
        p_ += name.size();
        skipSpace();
        if (!at(">")) malformed();
        ++p_;
    }

    void entity(std::string& out) {
        const std::size_t semicolon = x_.find(';', p_);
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
            if (cp > 0x10FFFF) malformed();
        }
        if (cp == 0) containsNul();
        if (cp >= 0xD800 && cp <= 0xDFFF) throw Error("property list: string is not UTF-8");
        appendUtf8(out, cp);
    }

    // The character data of element `name` up to its end tag (consumed): entities and CDATA
    // sections decoded, comments dropped.
    void text(std::string_view name, std::string& out) {
        out.clear();
        for (;;) {
            const std::size_t start = p_;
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
            if (p_ >= x_.size()) malformed();
            if (x_[p_] == '&') {
                entity(out);
            } else if (at("<![CDATA[")) {
                p_ += 9;
                const std::size_t end = x_.find("]]>", p_);
                if (end == std::string_view::npos) malformed();
                out.append(x_.data() + p_, end - p_);
                p_ = end + 3;
            } else if (at("<!--")) {
                skipPast("-->");
            } else {
                closeTag(name);
                return;
            }
        }
    }

    std::unique_ptr<Node> value(std::size_t depth) {
        if (depth >= kMaxDepth) tooDeep();
        bool empty = false;
        const std::string_view name = openTag(empty);
        if (name == "dict") return dictionary(depth, empty);
        if (name == "array") return array(depth, empty);
        if (name == "true" || name == "false") {
            auto n = newNode(Type::Boolean);
            n->flag = name == "true";
            if (!empty) closeTag(name);
            return n;
        }
        if (name == "string") {
            auto n = newNode(Type::String);
            if (!empty) text(name, n->text);
            return n;
        }
        if (name == "data") {
            auto n = newNode(Type::Data);
            if (!empty) {
                text(name, scratch_);
                parseData(scratch_, *n);
            }
            return n;
        }
        // A number or a date of no text would have to be guessed.
        if (empty) malformed();
        void (*parseScalar)(std::string_view, Node&) = nullptr;
        Type type{};
        if (name == "integer") {
            type = Type::Integer;
            parseScalar = &parseInteger;
        } else if (name == "real") {
            type = Type::Real;
            parseScalar = &parseReal;
        } else if (name == "date") {
            type = Type::Date;
            parseScalar = &parseDate;
        } else {
            malformed();
        }
        auto n = newNode(type);
        text(name, scratch_);
        parseScalar(scratch_, *n);
        if (type == Type::Real) checkReal(n->real);
        return n;
    }

    std::unique_ptr<Node> dictionary(std::size_t depth, bool empty) {
        auto n = newNode(Type::Dictionary);
        if (empty) return n;
        for (;;) {
            skipMisc();
            if (at("</")) {
                closeTag("dict");
                return n;
            }
            bool emptyKey = false;
            if (openTag(emptyKey) != "key") malformed();
            std::string key;
            if (!emptyKey) text("key", key);
            checkKeyName(key);
            // libplist keeps the last of a key given twice; others the first.
            if (findEntry(*n, key) != nullptr) malformed();
            skipMisc();
            auto item = value(depth + 1);
            addEntry(*n, std::move(key), std::move(item));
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
    std::size_t p_ = 0;
    std::string scratch_;
};

Value parseXml(std::string_view bytes) {
    // XML holds no NUL; text is UTF-8 throughout.
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) containsNul();
    if (!isUtf8(bytes)) throw Error("property list: string is not UTF-8");
    return Access::own(XmlReader(bytes).document());
}

// ---- XML, written as libplist writes it ----

class XmlWriter {
  public:
    explicit XmlWriter(std::string& out) : out_(out) {}

    void document(const Node& root) {
        out_ +=
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n";
        value(root, 0);
        out_ += "</plist>\n";
    }

  private:
    void indent(std::size_t depth) { out_.append(depth, '\t'); }

    void escaped(std::string_view text) {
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
        if (number == 0) {
            out_ += std::signbit(number) ? "-0.0" : "0.0";
        } else if (std::isnan(number)) {
            out_ += std::signbit(number) ? "-nan" : "nan";
        } else if (std::isinf(number)) {
            out_ += number > 0 ? "+infinity" : "-infinity";
        } else {
            char buffer[32];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, number,
                                     std::chars_format::general, 17)
                           .ptr;
            out_.append(buffer, end);
        }
    }

    void date(double seconds) {
        const auto whole = static_cast<std::int64_t>(seconds) + kEpoch2001;
        std::int64_t days = whole / 86400, rest = whole % 86400;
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
        static constexpr char digits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::size_t tabs = depth < 8 ? depth : 8;
        const std::size_t width = 76 - 8 * tabs;
        std::string encoded;
        encoded.reserve((bytes.size() + 2) / 3 * 4);
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
            if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
            encoded += digits[group >> 18];
            encoded += digits[(group >> 12) & 0x3F];
            encoded += i + 1 < bytes.size() ? digits[(group >> 6) & 0x3F] : '=';
            encoded += i + 2 < bytes.size() ? digits[group & 0x3F] : '=';
        }
        out_ += "<data>\n";
        for (std::size_t at = 0; at < encoded.size(); at += width) {
            indent(tabs);
            out_.append(encoded, at, width);
            out_ += '\n';
        }
        indent(depth);
        out_ += "</data>";
    }

    void value(const Node& n, std::size_t depth) {
        if (depth >= kMaxDepth) tooDeep();
        indent(depth);
        switch (n.type) {
            case Type::Boolean:
                out_ += n.flag ? "<true/>" : "<false/>";
                break;
            case Type::Integer: {
                char buffer[24];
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
                    if (dict) {
                        indent(depth + 1);
                        out_ += "<key>";
                        escaped(entry.key);
                        out_ += "</key>\n";
                    }
                    value(*entry.node, depth + 1);
                }
                indent(depth);
                out_ += dict ? "</dict>" : "</array>";
                break;
            }
            case Type::Uid:
                throw Error("property list: UID values are not supported");
        }
        out_ += '\n';
    }

    std::string& out_;
};

// Bytes a tree takes in XML, roughly, so that the text is allocated once.
std::size_t xmlEstimate(const Node& n, std::size_t depth) {
    std::size_t size = depth + 24 + n.text.size() * 4 / 3;
    for (const Entry& entry : n.entries)
        size += depth + 12 + entry.key.size() + xmlEstimate(*entry.node, depth + 1);
    return size;
}

}  // namespace

namespace {

// ---- Binary, through libplist ----

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Binary format: follows object references from the top object, without recursion, and fails
// when a chain of containers is longer than kMaxDepth or loops. Structural damage is left for
// libplist to report, except where it would stop the walk.
void checkBinaryNesting(std::string_view b) {
    constexpr std::size_t header = 8, trailer = 32;
    if (b.size() < header + trailer) return;
    std::size_t t = b.size() - trailer;
    std::size_t offsetSize = static_cast<unsigned char>(b[t + 6]);
    std::size_t refSize = static_cast<unsigned char>(b[t + 7]);
    std::uint64_t count = bigEndian(b, t + 8, 8);
    std::uint64_t top = bigEndian(b, t + 16, 8);
    std::uint64_t table = bigEndian(b, t + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || top >= count ||
        table < header || table > t || count > (t - table) / offsetSize)
        malformed();

    // Offsets of the references an object holds, or none for a scalar. Strings are looked
    // into on the way: libplist keeps them NUL-terminated and aborts on reading one that holds
    // a NUL (keys included, which cannot be inspected once parsed).
    auto references = [&](std::uint64_t object, std::size_t& first) -> std::uint64_t {
        std::uint64_t at = bigEndian(b, table + object * offsetSize, offsetSize);
        if (at < header || at >= table) malformed();
        unsigned marker = static_cast<unsigned char>(b[at]);
        unsigned kind = marker >> 4;
        bool text = kind == 0x5 || kind == 0x6 || kind == 0x7;
        if (kind != 0xA && kind != 0xC && kind != 0xD && !text) return 0;
        std::uint64_t n = marker & 0xF;
        first = at + 1;
        if (n == 0xF) {
            if (first >= table) malformed();
            unsigned sizeMarker = static_cast<unsigned char>(b[first]);
            std::size_t width = std::size_t{1} << (sizeMarker & 0xF);
            if ((sizeMarker >> 4) != 0x1 || width > 8 || width > table - first - 1) malformed();
            n = bigEndian(b, first + 1, width);
            first += 1 + width;
        }
        if (text) {
            std::size_t unit = kind == 0x6 ? 2 : 1;
            if (n > (table - first) / unit) malformed();
            for (std::size_t i = 0; i < n; ++i)
                if (bigEndian(b, first + i * unit, unit) == 0) containsNul();
            return 0;
        }
        if (kind == 0xD) {
            if (n > std::numeric_limits<std::uint64_t>::max() / 2) malformed();
            n *= 2;
        }
        if (n > (table - first) / refSize) malformed();
        return n;
    };

    enum : unsigned char { Unseen, Open, Done };
    std::vector<unsigned char> state(count, Unseen);
    std::vector<std::uint32_t> height(count, 0);
    struct Frame {
        std::uint64_t object, next, total;
        std::size_t first;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::uint64_t object) {
        if (stack.size() >= kMaxDepth) tooDeep();
        state[object] = Open;
        Frame frame{object, 0, 0, 0};
        frame.total = references(object, frame.first);
        stack.push_back(frame);
    };
    enter(top);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.total) {
            state[frame.object] = Done;
            std::uint32_t h = height[frame.object] + 1;
            stack.pop_back();
            if (!stack.empty() && height[stack.back().object] < h) height[stack.back().object] = h;
            continue;
        }
        std::uint64_t child = bigEndian(b, frame.first + frame.next * refSize, refSize);
        ++frame.next;
        if (child >= count) malformed();
        if (state[child] == Open) malformed();  // a container that holds itself
        if (state[child] == Done) {
            std::uint32_t h = height[child] + 1;
            if (h + stack.size() > kMaxDepth) tooDeep();
            if (height[frame.object] < h) height[frame.object] = h;
            continue;
        }
        enter(child);
    }
}

struct PlistFree {
    void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using Owned = std::unique_ptr<void, PlistFree>;
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Malloced = std::unique_ptr<char, FreeDeleter>;

plist_t checked(plist_t node) {
    if (node == nullptr) throw Error("property list: out of memory");
    return node;
}

// libplist builds some values only from text: integers above the signed range and dates out of
// the 32-bit range.
Owned fromLibplistXml(const std::string& element) {
    std::string doc = "<plist version=\"1.0\">" + element + "</plist>";
    plist_t node = nullptr;
    plist_from_xml(doc.data(), static_cast<uint32_t>(doc.size()), &node);
    return Owned(checked(node));
}

std::string xmlOf(const Node& n) {
    std::string out;
    XmlWriter(out).document(n);
    const std::size_t open = out.find("<plist version=\"1.0\">\n") + 22;
    return out.substr(open, out.size() - open - 10);
}

Owned toLibplist(const Node& n) {
    switch (n.type) {
        case Type::Boolean:
            return Owned(checked(plist_new_bool(n.flag ? 1 : 0)));
        case Type::Integer:
            if (n.wide) return fromLibplistXml(xmlOf(n));
            return Owned(checked(plist_new_uint(static_cast<uint64_t>(n.integer))));
        case Type::Real:
            checkReal(n.real);
            return Owned(checked(plist_new_real(n.real)));
        case Type::Date:
            checkDate(n.real);
            if (n.real >= std::numeric_limits<std::int32_t>::min() &&
                n.real <= std::numeric_limits<std::int32_t>::max())
                return Owned(checked(plist_new_date(static_cast<std::int32_t>(n.real), 0)));
            return fromLibplistXml(xmlOf(n));
        case Type::String:
            return Owned(checked(plist_new_string(n.text.c_str())));
        case Type::Data:
            return Owned(checked(plist_new_data(n.text.data(), n.text.size())));
        case Type::Array: {
            Owned array(checked(plist_new_array()));
            for (const Entry& entry : n.entries)
                plist_array_append_item(array.get(), toLibplist(*entry.node).release());
            return array;
        }
        case Type::Dictionary: {
            Owned dict(checked(plist_new_dict()));
            for (const Entry& entry : n.entries)
                plist_dict_set_item(dict.get(), entry.key.c_str(),
                                    toLibplist(*entry.node).release());
            return dict;
        }
        case Type::Uid:
            break;
    }
    throw Error("property list: UID values are not supported");
}

std::unique_ptr<Node> fromLibplist(plist_t from, std::size_t depth) {
    if (depth >= kMaxDepth) tooDeep();
    switch (plist_get_node_type(from)) {
        case PLIST_BOOLEAN: {
            auto n = newNode(Type::Boolean);
            uint8_t flag = 0;
            plist_get_bool_val(from, &flag);
            n->flag = flag != 0;
            return n;
        }
        case PLIST_UINT: {
            auto n = newNode(Type::Integer);
            uint64_t number = 0;
            plist_get_uint_val(from, &number);
            n->integer = static_cast<std::int64_t>(number);
            if (n->integer < 0) {
                // Unsigned above the signed range, or a negative number: only the width tells.
                Owned narrow(checked(plist_new_uint(number)));
                n->wide = plist_compare_node_value(from, narrow.get()) == 0;
            }
            return n;
        }
        case PLIST_REAL: {
            auto n = newNode(Type::Real);
            plist_get_real_val(from, &n->real);
            checkReal(n->real);
            return n;
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val(from, &seconds, &microseconds);
            if (microseconds != 0) throw Error("property list: date not representable");
            // libplist hands out 32-bit seconds only; its text has them all.
            Owned copy(checked(plist_copy(from)));
            char* xml = nullptr;
            uint32_t length = 0;
            plist_to_xml(copy.get(), &xml, &length);
            Malloced owned(xml);
            if (xml == nullptr) malformed();
            std::string_view text(xml, length);
            const std::size_t open = text.find("<date>"), close = text.find("</date>");
            if (open == std::string_view::npos || close == std::string_view::npos)
                throw Error("property list: date not representable");
            // It writes years before 1000 without leading zeros.
            std::string date(text.substr(open + 6, close - open - 6));
            const std::size_t dash = date.find('-');
            if (dash != std::string::npos && dash < 4) date.insert(0, 4 - dash, '0');
            auto n = newNode(Type::Date);
            try {
                parseDate(date, *n);
            } catch (const Error&) {
                throw Error("property list: date not representable");
            }
            return n;
        }
        case PLIST_STRING: {
            auto n = newNode(Type::String);
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(from, &length);
            if (text != nullptr) n->text.assign(text, length);
            checkText(n->text);
            return n;
        }
        case PLIST_DATA: {
            auto n = newNode(Type::Data);
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(from, &length);
            if (bytes != nullptr) n->text.assign(bytes, length);
            return n;
        }
        case PLIST_ARRAY: {
            auto n = newNode(Type::Array);
            const uint32_t count = plist_array_get_size(from);
            n->entries.reserve(count);
            for (uint32_t i = 0; i < count; ++i)
                n->entries.push_back(
                    {std::string(), fromLibplist(plist_array_get_item(from, i), depth + 1)});
            return n;
        }
        case PLIST_DICT: {
            auto n = newNode(Type::Dictionary);
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(from, &it);
            std::unique_ptr<void, FreeDeleter> iter(it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(from, it, &key, &item);
                Malloced owned(key);
                if (item == nullptr) return n;
                std::string name(key != nullptr ? key : "");
                checkKey(name);
                if (findEntry(*n, name) != nullptr) malformed();
                addEntry(*n, std::move(name), fromLibplist(item, depth + 1));
            }
        }
        case PLIST_UID:
            throw Error("property list: UID values are not supported");
        default:
            malformed();
    }
}

Value parseBinary(std::string_view bytes) {
    checkBinaryNesting(bytes);
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) malformed();
    Owned owned(root);
    return Access::own(fromLibplist(root, 0));
}

}  // namespace

Value parse(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        throw Error("property list: too large");
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())))
        return parseBinary(bytes);
    return parseXml(bytes);
}

std::string toBinary(const Value& value) {
    Owned root = toLibplist(nodeOf(value.view()));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    Malloced owned(bytes);
    if (bytes == nullptr || length == 0) throw Error("property list: cannot serialise");
    return std::string(bytes, length);
}

std::string toXml(const Value& value) {
    const Node& root = nodeOf(value.view());
    std::string out;
    out.reserve(xmlEstimate(root, 0) + 256);
    XmlWriter(out).document(root);
    return out;
}

}  // namespace platform::plist
