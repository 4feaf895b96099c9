#include "platform/netprefs/plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/text/unicode.h"

namespace platform::plist {
namespace {

plist_t raw(const Value& value) {
    return static_cast<plist_t>(value.node());
}

plist_t checked(plist_t node) {
    if (node == nullptr) throw Error("property list: out of memory");
    return node;
}

// Copies of libplist-allocated buffers; libplist 2.2 frees with free().
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Malloced = std::unique_ptr<char, FreeDeleter>;

// Calls visit(key, item) for each entry of a dictionary, in order.
template <typename Visit>
void forEachItem(plist_t dict, Visit&& visit) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    std::unique_ptr<void, FreeDeleter> iter(it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(dict, it, &key, &item);
        Malloced owned(key);
        if (item == nullptr) return;
        visit(std::string_view(key), item);
    }
}

bool equalNodes(plist_t a, plist_t b);

bool equalDictionaries(plist_t a, plist_t b) {
    if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(a, &it);
    std::unique_ptr<void, FreeDeleter> iter(it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(a, it, &key, &item);
        Malloced owned(key);
        if (item == nullptr) return true;
        plist_t other = plist_dict_get_item(b, key);
        if (other == nullptr || !equalNodes(item, other)) return false;
    }
}

bool equalNodes(plist_t a, plist_t b) {
    plist_type type = plist_get_node_type(a);
    if (type != plist_get_node_type(b)) return false;
    switch (type) {
        case PLIST_ARRAY: {
            uint32_t n = plist_array_get_size(a);
            if (n != plist_array_get_size(b)) return false;
            for (uint32_t i = 0; i < n; ++i)
                if (!equalNodes(plist_array_get_item(a, i), plist_array_get_item(b, i)))
                    return false;
            return true;
        }
        case PLIST_DICT:
            return equalDictionaries(a, b);
        case PLIST_REAL: {
            // Bitwise, so that a value equals its own round trip even when it is NaN.
            double x = 0, y = 0;
            plist_get_real_val(a, &x);
            plist_get_real_val(b, &y);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            return plist_compare_node_value(a, b) != 0;
    }
}

// libplist 2.2 parses, copies and frees recursively, so a few megabytes of nested arrays overflow
// the stack. Nesting is measured on the raw bytes, before libplist sees them.
constexpr std::size_t kMaxDepth = 128;

[[noreturn]] void tooDeep() {
    throw Error("property list: nested too deeply");
}
[[noreturn]] void malformed() {
    throw Error("property list: cannot parse");
}
[[noreturn]] void containsNul() {
    throw Error("property list: string contains NUL");
}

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

// XML: counts open elements, skipping comments, CDATA, declarations and processing instructions.
// Leaves and the <plist> element count too, which only makes the bound stricter.
void checkXmlNesting(std::string_view x) {
    std::size_t depth = 0;
    auto skipTo = [&](std::size_t from, std::string_view end) {
        std::size_t at = x.find(end, from);
        if (at == std::string_view::npos) malformed();
        return at + end.size();
    };
    for (std::size_t i = x.find('<'); i != std::string_view::npos; i = x.find('<', i)) {
        std::string_view rest = x.substr(i);
        if (rest.starts_with("<!--")) {
            i = skipTo(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skipTo(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skipTo(i + 2, "?>");
        } else {
            std::size_t end = skipTo(i + 1, ">");
            if (rest.starts_with("</")) {
                if (depth > 0) --depth;
            } else if (!rest.starts_with("<!") && x[end - 2] != '/' && ++depth > kMaxDepth) {
                tooDeep();
            }
            i = end;
        }
    }
}

// Text that both encodings carry exactly: well-formed UTF-8 without NUL (the binary form stores
// UTF-16, and libplist cuts or refuses anything else).
void checkText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) containsNul();
    if (!text::isValidUTF8(text)) throw Error("property list: string is not UTF-8");
}

// libplist's binary writer takes a dictionary holding this key for an archiver's UID and reads
// uninitialised memory; what it writes then varies (an entry lost, a crash).
constexpr std::string_view kUidKey = "CF$UID";

void checkKey(std::string_view key) {
    checkText(key);
    if (key == kUidKey) throw Error("property list: reserved dictionary key");
}

constexpr std::uint64_t kQuietNaN = 0x7ff8000000000000;
constexpr std::uint64_t kSignBit = 0x8000000000000000;

std::uint64_t bitsOf(double number) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &number, sizeof bits);
    return bits;
}

std::string serialiseNode(plist_t node, void (*write)(plist_t, char**, uint32_t*)) {
    char* bytes = nullptr;
    uint32_t length = 0;
    write(node, &bytes, &length);
    Malloced owned(bytes);
    if (bytes == nullptr || length == 0) throw Error("property list: cannot serialise");
    return std::string(bytes, length);
}

// Refuses what would not come back exactly from both encodings, so that nothing is accepted,
// or written, that cannot be read back as it was.
void checkNode(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            checkText(text == nullptr ? std::string_view() : std::string_view(text, length));
            return;
        }
        case PLIST_REAL: {
            // XML has words for the two quiet NaNs only.
            double number = 0;
            plist_get_real_val(node, &number);
            if (std::isnan(number) && (bitsOf(number) & ~kSignBit) != kQuietNaN)
                throw Error("property list: NaN with a payload");
            return;
        }
        case PLIST_DATE: {
            // The XML form holds whole seconds of years 1 to 9999 only; the binary form more.
            std::unique_ptr<void, decltype(&plist_free)> copy(checked(plist_copy(node)),
                                                              &plist_free);
            std::string xml = serialiseNode(static_cast<plist_t>(copy.get()), &plist_to_xml);
            plist_t back = nullptr;
            plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &back);
            std::unique_ptr<void, decltype(&plist_free)> owned(back, &plist_free);
            if (back == nullptr || plist_get_node_type(back) != PLIST_DATE ||
                plist_compare_node_value(node, back) == 0)
                throw Error("property list: date not representable");
            return;
        }
        case PLIST_UID:
            throw Error("property list: UID values are not supported");
        case PLIST_ARRAY: {
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i)
                checkNode(plist_array_get_item(node, i));
            return;
        }
        case PLIST_DICT:
            forEachItem(node, [](std::string_view key, plist_t item) {
                checkKey(key);
                checkNode(item);
            });
            return;
        default:
            return;
    }
}

// libplist writes every zero as "0.0" and every NaN as "nan", dropping the sign. The reals'
// texts, in document order, that must be written instead; null where libplist's text is exact.
void signedReals(plist_t node, std::vector<const char*>& out) {
    switch (plist_get_node_type(node)) {
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            const char* text = nullptr;
            if (std::signbit(number) && number == 0) text = "-0.0";
            if (std::signbit(number) && std::isnan(number)) text = "-nan";
            out.push_back(text);
            return;
        }
        case PLIST_ARRAY: {
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i)
                signedReals(plist_array_get_item(node, i), out);
            return;
        }
        case PLIST_DICT:
            forEachItem(node, [&](std::string_view, plist_t item) { signedReals(item, out); });
            return;
        default:
            return;
    }
}

// Text cannot hold "<real>" anywhere but in the tags (libplist escapes "<"), so the n-th such
// tag is the n-th real.
std::string withSignedReals(std::string xml, const std::vector<const char*>& texts) {
    constexpr std::string_view open = "<real>", close = "</real>";
    std::string out;
    std::size_t from = 0;
    for (const char* text : texts) {
        std::size_t at = xml.find(open, from);
        std::size_t end = at == std::string::npos ? at : xml.find(close, at);
        if (end == std::string::npos) throw Error("property list: cannot serialise");
        at += open.size();
        out.append(xml, from, at - from);
        if (text != nullptr)
            out += text;
        else
            out.append(xml, at, end - at);
        from = end;
    }
    out.append(xml, from);
    return out;
}

}  // namespace

Value::Value(void* node) : node_(checked(static_cast<plist_t>(node))) {}
Value::Value(const Value& other) : node_(checked(plist_copy(raw(other)))) {}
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
    if (node_ != nullptr) plist_free(static_cast<plist_t>(node_));
}

Value Value::dictionary() {
    return Value(plist_new_dict());
}
Value Value::array() {
    return Value(plist_new_array());
}
Value Value::string(std::string_view text) {
    // libplist keeps strings NUL-terminated; an embedded NUL would silently cut the text.
    checkText(text);
    return Value(plist_new_string(std::string(text).c_str()));
}
Value Value::integer(std::int64_t number) {
    return Value(plist_new_uint(static_cast<uint64_t>(number)));
}
Value Value::real(double number) {
    return Value(plist_new_real(number));
}
Value Value::boolean(bool flag) {
    return Value(plist_new_bool(flag ? 1 : 0));
}
Value Value::data(std::string_view bytes) {
    return Value(plist_new_data(bytes.data(), bytes.size()));
}
Value Value::date(std::int32_t seconds, std::int32_t microseconds) {
    return Value(plist_new_date(seconds, microseconds));
}

// View and Ref: borrowed nodes, nothing copied unless asked for.

namespace {
plist_t raw(View view) {
    return static_cast<plist_t>(const_cast<void*>(view.node()));
}
}  // namespace

Type View::type() const {
    switch (plist_get_node_type(raw(*this))) {
        case PLIST_BOOLEAN:
            return Type::Boolean;
        case PLIST_UINT:
            return Type::Integer;
        case PLIST_REAL:
            return Type::Real;
        case PLIST_STRING:
        case PLIST_KEY:
            return Type::String;
        case PLIST_ARRAY:
            return Type::Array;
        case PLIST_DICT:
            return Type::Dictionary;
        case PLIST_DATE:
            return Type::Date;
        case PLIST_DATA:
            return Type::Data;
        case PLIST_UID:
            return Type::Uid;
        default:
            throw Error("property list: node of no type");
    }
}

std::optional<std::string_view> View::stringView() const {
    if (plist_get_node_type(raw(*this)) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(raw(*this), &length);
    return text == nullptr ? std::string_view() : std::string_view(text, length);
}

std::optional<std::string> View::asString() const {
    if (auto text = stringView()) return std::string(*text);
    if (plist_get_node_type(raw(*this)) != PLIST_KEY) return std::nullopt;
    char* text = nullptr;
    plist_get_key_val(raw(*this), &text);
    Malloced owned(text);
    return std::string(text != nullptr ? text : "");
}

std::optional<std::int64_t> View::asInteger() const {
    if (type() != Type::Integer) return std::nullopt;
    uint64_t number = 0;
    plist_get_uint_val(raw(*this), &number);
    return static_cast<std::int64_t>(number);
}

std::optional<double> View::asReal() const {
    if (type() != Type::Real) return std::nullopt;
    double number = 0;
    plist_get_real_val(raw(*this), &number);
    return number;
}

std::optional<bool> View::asBoolean() const {
    if (type() != Type::Boolean) return std::nullopt;
    uint8_t flag = 0;
    plist_get_bool_val(raw(*this), &flag);
    return flag != 0;
}

std::optional<std::string> View::asData() const {
    if (type() != Type::Data) return std::nullopt;
    uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(raw(*this), &length);
    return bytes == nullptr ? std::string() : std::string(bytes, length);
}

std::optional<View> View::get(std::string_view key) const {
    if (!isDictionary()) return std::nullopt;
    plist_t item = plist_dict_get_item(raw(*this), std::string(key).c_str());
    if (item == nullptr) return std::nullopt;
    return View(item);
}

bool View::contains(std::string_view key) const {
    return get(key).has_value();
}

std::vector<std::pair<std::string, View>> View::items() const {
    std::vector<std::pair<std::string, View>> result;
    if (!isDictionary()) return result;
    result.reserve(plist_dict_get_size(raw(*this)));
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(raw(*this), &it);
    std::unique_ptr<void, FreeDeleter> iter(it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(raw(*this), it, &key, &item);
        Malloced owned(key);
        if (item == nullptr) return result;
        result.emplace_back(key, View(item));
    }
}

std::vector<std::string> View::keys() const {
    std::vector<std::string> result;
    for (auto& [key, value] : items())
        result.push_back(std::move(key));
    return result;
}

std::size_t View::size() const {
    return isArray() ? plist_array_get_size(raw(*this)) : 0;
}

std::optional<View> View::at(std::size_t index) const {
    if (index >= size()) return std::nullopt;
    return View(plist_array_get_item(raw(*this), static_cast<uint32_t>(index)));
}

Value View::copy() const {
    return Value(checked(plist_copy(raw(*this))));
}

bool View::operator==(const View& other) const {
    return equalNodes(raw(*this), raw(other));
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
    // The dictionary takes the node; `value` must not free it afterwards.
    plist_dict_set_item(raw(*this), std::string(key).c_str(),
                        static_cast<plist_t>(value.release()));
}

void Ref::remove(std::string_view key) const {
    if (!isDictionary()) throw Error("property list: not a dictionary");
    plist_dict_remove_item(raw(*this), std::string(key).c_str());
}

void Ref::append(Value value) const {
    if (!isArray()) throw Error("property list: not an array");
    plist_array_append_item(raw(*this), static_cast<plist_t>(value.release()));
}

// Value's own accessors: the same, handing out copies.

void* Value::release() noexcept {
    return std::exchange(node_, nullptr);
}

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

Value parse(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        throw Error("property list: too large");
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        checkBinaryNesting(bytes);
    } else {
        // XML holds no NUL; libplist would keep one inside a string or a key.
        if (bytes.find('\0') != std::string_view::npos) containsNul();
        checkXmlNesting(bytes);
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) throw Error("property list: cannot parse");
    Value value(root);
    checkNode(root);
    return value;
}

std::string toBinary(const Value& value) {
    checkNode(raw(value));
    return serialiseNode(raw(value), &plist_to_bin);
}

std::string toXml(const Value& value) {
    checkNode(raw(value));
    std::string xml = serialiseNode(raw(value), &plist_to_xml);
    std::vector<const char*> reals;
    signedReals(raw(value), reals);
    bool exact = std::all_of(reals.begin(), reals.end(), [](const char* t) { return !t; });
    return exact ? xml : withSignedReals(std::move(xml), reals);
}

}  // namespace platform::plist
