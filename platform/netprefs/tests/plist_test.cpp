/*
 * Pins down what the property list code reads, writes, refuses and shares. Many tests write a
 * value as binary or XML, parse it back and demand the same tree, down to the types and the bits
 * of reals. Others feed in bytes that are damaged or made by hand and expect Error. Later tests
 * edit existing text, by root key or by located span, and compare it with what toXml gives for the
 * changed tree. The helpers between the tests build documents, patch single bytes and generate
 * deep nesting; no state is shared between tests.
 */
#include "platform/netprefs/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace platform::plist {
namespace {

// A dictionary with every kind of value that the tests tell apart. The order of insertion matters:
// zeta comes first although it would sort last, so a writer that sorted the keys would be noticed.
Value sample() {
    Value nested = Value::array();
    nested.append(Value::boolean(false));
    nested.append(Value::string("x"));
    Value inner = Value::dictionary();
    inner.set("k", Value::integer(1));
    Value root = Value::dictionary();
    root.set("zeta", Value::integer(8303));
    root.set("negative", Value::integer(-7));
    // The lowest 64-bit integer has no positive counterpart, so code that strips the sign and
    // negates later would overflow on it.
    root.set("min", Value::integer(std::numeric_limits<std::int64_t>::min()));
    root.set("real", Value::real(0.1));
    // The same number as zeta but as a real, to catch an encoding that turns whole reals into
    // integers.
    root.set("wholeReal", Value::real(8303.0));
    root.set("true", Value::boolean(true));
    root.set("text", Value::string("127.0.0.1 <&> 代理"));
    root.set("empty", Value::string(""));
    // The length is given because the bytes begin with a NUL, at which a plain C string would end.
    root.set("data", Value::data(std::string("\0\x01\xff", 3)));
    root.set("date", Value::date(86400, 0));
    root.set("array", std::move(nested));
    root.set("dict", std::move(inner));
    return root;
}

TEST(PlistTest, EveryTypeSurvivesBinaryAndXml) {
    const Value original = sample();
    // Both writers have the same signature, so the loop runs the same checks on each encoding,
    // through pointers to the functions.
    for (auto* write : {&toBinary, &toXml}) {
        Value back = parse(write(original));
        EXPECT_EQ(back, original);
        // The order of the keys has to survive as well as their values.
        EXPECT_EQ(back.keys(), original.keys());
        EXPECT_EQ(back.get("zeta")->type(), Type::Integer);
        EXPECT_EQ(back.get("wholeReal")->type(), Type::Real);
        EXPECT_EQ(back.get("true")->type(), Type::Boolean);
        EXPECT_EQ(back.get("date")->type(), Type::Date);
        EXPECT_EQ(back.get("data")->asData(), std::string("\0\x01\xff", 3));
        EXPECT_EQ(back.get("min")->asInteger(), std::numeric_limits<std::int64_t>::min());
        EXPECT_EQ(back.get("negative")->asInteger(), -7);
        EXPECT_EQ(back.get("text")->asString(), "127.0.0.1 <&> 代理");
    }
    EXPECT_TRUE(toBinary(original).starts_with("bplist00"));
    EXPECT_NE(toXml(original).find("<plist"), std::string::npos);
}

TEST(PlistTest, AccessorsDoNotConvertBetweenTypes) {
    const Value root = sample();
    EXPECT_FALSE(root.get("zeta")->asString());
    // Even an integer is not read as a real; an accessor answers only for the exact type.
    EXPECT_FALSE(root.get("zeta")->asReal());
    EXPECT_FALSE(root.get("true")->asInteger());
    EXPECT_FALSE(root.get("text")->asBoolean());
    EXPECT_FALSE(root.get("missing"));
    // Asking a value of the wrong type for a key gives nothing, and its size is 0. Changing such a
    // value throws, as the next test shows.
    EXPECT_FALSE(root.get("text")->get("k"));
    EXPECT_EQ(root.get("text")->size(), 0u);
    EXPECT_NE(*root.get("zeta"), Value::real(8303.0));
    EXPECT_NE(*root.get("true"), Value::integer(1));
}

TEST(PlistTest, SetReplacesInPlaceAndRemoveDrops) {
    Value root = sample();
    // The new value has another type than the old one and still takes its place at the front.
    root.set("zeta", Value::string("replaced"));
    root.remove("negative");
    // Removing a key that is absent does nothing and is no error.
    root.remove("never there");
    auto keys = root.keys();
    EXPECT_EQ(keys.front(), "zeta");
    EXPECT_EQ(root.get("zeta")->asString(), "replaced");
    EXPECT_FALSE(root.contains("negative"));
    EXPECT_THROW(Value::string("a").set("k", Value::integer(1)), Error);
    EXPECT_THROW(Value::dictionary().append(Value::integer(1)), Error);
    // The length makes the NUL part of the string; without it the string would be just "a".
    EXPECT_THROW(Value::string(std::string("a\0b", 3)), Error);
}

// Views read the owner's own nodes and Refs change them in place; nothing is copied.
TEST(PlistTest, ViewsAndRefsBorrowTheOwnersNodes) {
    Value root = sample();
    const View view = root.view();
    auto items = view.items();
    ASSERT_EQ(items.size(), root.keys().size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].first, root.keys()[i]);
        // Equal node addresses prove that both lookups reach the same node, which equal values
        // alone would not.
        EXPECT_EQ(items[i].second.node(), view.get(items[i].first)->node());
        EXPECT_TRUE(items[i].second == root.get(items[i].first)->view());
    }
    EXPECT_EQ(view.get("text")->stringView(), "127.0.0.1 <&> 代理");
    EXPECT_FALSE(view.get("zeta")->stringView());
    EXPECT_EQ(view.get("array")->at(1)->asString(), "x");
    // The array has two items, so index 2 is the first one outside.
    EXPECT_FALSE(view.get("array")->at(2));
    // The items of a view are key and value pairs, so an array has none even though it is not
    // empty.
    EXPECT_TRUE(view.get("array")->items().empty());

    // This Ref stays in use while other branches of the same root change, and its changes are read
    // back through root.
    Ref inner = *root.ref().get("dict");
    inner.set("k", Value::string("changed"));
    inner.set("added", Value::integer(2));
    root.ref().get("array")->append(Value::integer(3));
    EXPECT_EQ(root.get("dict")->get("k"), Value::string("changed"));
    EXPECT_EQ(root.get("dict")->get("added"), Value::integer(2));
    EXPECT_EQ(root.get("array")->size(), 3u);
    inner.remove("added");
    EXPECT_FALSE(root.get("dict")->contains("added"));
    EXPECT_THROW(root.ref().get("array")->set("k", Value::integer(1)), Error);
    EXPECT_THROW(inner.append(Value::integer(1)), Error);

    // A copy leaves the owner's tree, so the 9 set in it must not appear in root.
    Value copy = view.get("dict")->copy();
    copy.set("k", Value::integer(9));
    EXPECT_EQ(root.get("dict")->get("k"), Value::string("changed"));

    // The address is noted before the array is taken out, so that it can be compared with that of
    // the value handed over.
    const void* taken = root.view().get("array")->node();
    auto array = root.ref().take("array");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->node(), taken);  // handed over, not copied
    EXPECT_EQ(array->size(), 3u);
    EXPECT_FALSE(root.contains("array"));
    EXPECT_EQ(root.get("dict")->get("k"), Value::string("changed"));
    // The first take removed the key, so a second one finds nothing. Taking by key from an array
    // gives nothing too, and does not throw.
    EXPECT_FALSE(root.ref().take("array"));
    EXPECT_FALSE(array->ref().take("k"));
}

TEST(PlistTest, CopiesAreIndependent) {
    Value a = sample();
    Value b = a;
    b.set("zeta", Value::integer(1));
    EXPECT_EQ(a.get("zeta")->asInteger(), 8303);
    Value moved = std::move(b);
    EXPECT_EQ(moved.get("zeta")->asInteger(), 1);
}

// The body is a std::string, so a NUL inside it reaches the parser instead of ending the text.
std::string xmlDocument(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

// The binary form of `value` with the one byte `marker` (which must occur once) replaced.
std::string patchedBinary(const Value& value, char marker, char replacement) {
    std::string b = toBinary(value);
    std::size_t at = b.find(marker);
    EXPECT_NE(at, std::string::npos);
    // With a second occurrence the wrong byte might be patched, for example one in the offset
    // table.
    EXPECT_EQ(b.find(marker, at + 1), std::string::npos);
    // One byte replaces one byte, so the objects stay where the offset table says they are and
    // only the content is wrong.
    b[at] = replacement;
    return b;
}

Value dictionaryWith(std::string_view key, Value value) {
    Value d = Value::dictionary();
    d.set(key, std::move(value));
    return d;
}

// Each of these was accepted and then either aborted the process in libplist, read back as
// another value, or wrote bytes that do not parse.
TEST(PlistTest, RefusesWhatWouldNotComeBackExactly) {
    // 0x5X: ASCII; 0x6X: UTF-16 big-endian; 0x33: a date; 0x8X: a UID.
    Value text = Value::string("\xe4\xbb\xa3Q");
    // A binary date is its marker followed by eight bytes of a big-endian double. The bytes put in
    // are 0.5, which is half a second past the start of 2001.
    std::string fractionalDate = toBinary(Value::date(0, 0));
    fractionalDate.replace(fractionalDate.find('\x33') + 1, 8, "\x3f\xe0\0\0\0\0\0\0", 8);
    std::string uid = toBinary(Value::integer(5));
    // Both markers announce a one-byte payload, so the object keeps its length and only its type
    // changes.
    uid[uid.find('\x10')] = '\x80';
    // In `text` the character before Q forces UTF-16, where Q is the two bytes 00 51. Replacing 51
    // by 00 makes it a NUL character, while in the ASCII cases the one byte is the whole
    // character. The surrogate case is the three-byte form of U+D800, which UTF-8 does not allow.
    const std::pair<const char*, std::string> cases[] = {
        {"NUL in an XML key", xmlDocument(std::string("<dict><key>\0</key><true/></dict>", 33))},
        {"NUL in an XML string", xmlDocument(std::string("<string>a\0b</string>", 20))},
        {"NUL after the XML", xmlDocument("<true/>") + std::string(1, '\0')},
        {"invalid UTF-8 in XML", xmlDocument("<string>\xff</string>")},
        {"surrogate in XML", xmlDocument("<string>\xed\xa0\x80</string>")},
        {"binary key 0xFF", patchedBinary(dictionaryWith("kQ", Value::boolean(true)), 'Q', '\xff')},
        {"binary key NUL", patchedBinary(dictionaryWith("kQ", Value::boolean(true)), 'Q', '\0')},
        {"binary ASCII NUL", patchedBinary(Value::string("aQb"), 'Q', '\0')},
        {"binary UTF-16 NUL", patchedBinary(text, 'Q', '\0')},
        {"UID-shaped dictionary",
         xmlDocument("<dict><key>CF$UID</key><integer>3</integer></dict>")},
        {"binary UID", uid},
        {"NaN payload", xmlDocument("<real>nan(0x5)</real>")},
        {"fraction of a second", fractionalDate},
    };
    for (const auto& [what, bytes] : cases)
        EXPECT_THROW(parse(bytes), Error) << what;

    // The same content is refused when a value is built in code, so it cannot get into a tree that
    // would then be written. The bytes c0 80 are an overlong form of NUL.
    EXPECT_THROW(Value::string("\xff"), Error);
    EXPECT_THROW(Value::dictionary().set("\xc0\x80", Value::boolean(true)), Error);
    EXPECT_THROW(Value::dictionary().set(std::string("a\0b", 3), Value::boolean(true)), Error);
    EXPECT_THROW(Value::dictionary().set("CF$UID", Value::integer(1)), Error);
    for (auto* write : {&toBinary, &toXml}) {
        // The second argument is the part below a second. It is refused at the root and also
        // inside a dictionary.
        EXPECT_THROW(write(Value::date(0, 500000)), Error);
        EXPECT_THROW(write(dictionaryWith("d", Value::date(1, 1))), Error);
    }
}

// Compares the stored bytes because == does not serve here: it calls -0.0 and 0.0 equal, and a NaN
// unequal to itself.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(PlistTest, AcceptedValuesComeBackExactlyFromBothEncodings) {
    // Both zeros, NaNs of both signs, an infinity and the smallest positive double, each of which
    // a conversion to text can easily lose.
    const double reals[] = {-0.0, 0.0, std::nan(""), -std::nan(""), -INFINITY, 5e-324, 0.1};
    Value root = Value::array();
    for (double r : reals)
        root.append(Value::real(r));
    // Texts that an encoder might alter: control characters, a CR LF pair that XML readers usually
    // turn into LF, spaces at the ends, text that looks like markup, a character outside the
    // 16-bit range and the noncharacter U+FFFE. Each is tried as a string and as a key.
    for (const char* text :
         {"\x01\x7f", "a\r\nb", "  padded\t", "]]>&lt;", "\xf0\x9f\x98\x80", "\xef\xbf\xbe"}) {
        root.append(Value::string(text));
        root.append(dictionaryWith(text, Value::boolean(true)));
    }
    root.append(Value::date(-2147483647, 0));
    // In 64 bits, -1 and the unsigned 18446744073709551615 added below have the same pattern. Both
    // are in the list so that an encoding that loses the sign is caught.
    root.append(Value::integer(-1));
    // Written by an administrator: a whole second out of the 32-bit range, the largest unsigned.
    root.append(parse(xmlDocument("<date>9999-12-31T23:59:59Z</date>")));
    root.append(parse(xmlDocument("<integer>18446744073709551615</integer>")));
    for (auto* write : {&toBinary, &toXml}) {
        Value back = parse(write(root));
        // The list contains NaNs, so this holds only because equality of values treats a NaN as
        // equal to itself.
        EXPECT_EQ(back, root);
        // The reals were appended first, so item i of the list is entry i of the array.
        for (std::size_t i = 0; i < std::size(reals); ++i)
            EXPECT_TRUE(sameBits(*back.at(i)->asReal(), reals[i])) << i;
    }
    // A value read from an XML store and written back keeps its text.
    std::string store = toXml(dictionaryWith("Kept", Value::real(-0.0)));
    EXPECT_NE(store.find("<real>-0.0</real>"), std::string::npos) << store;
    EXPECT_EQ(toXml(parse(store)), store);
}

TEST(PlistTest, CopiesOfParsedValuesAreExact) {
    const Value parsed = parse(xmlDocument(
        "<dict><key>Note</key><string>kept by admin \xe4\xbb\xa3</string>"
        "<key>Zero</key><real>-0.0</real><key>List</key><array><data>AAE=</data></array></dict>"));
    Value copy = parsed;
    Value again = *parsed.get("List");
    EXPECT_EQ(copy, parsed);
    // Comparing the written forms goes further than equality of the trees: the copy has to be
    // written with the same bytes in both encodings.
    EXPECT_EQ(toXml(copy), toXml(parsed));
    EXPECT_EQ(toBinary(copy), toBinary(parsed));
    // The base64 text AAE= stands for the two bytes 00 and 01.
    EXPECT_EQ(again.at(0)->asData(), std::string("\0\x01", 2));
}

std::string nestedXml(int levels) {
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < levels; ++i)
        s += "<array>";
    for (int i = 0; i < levels; ++i)
        s += "</array>";
    return s + "</plist>";
}

// Nested arrays in binary form: object i holds object i + 1; the last one is empty.
std::string nestedBinary(int levels) {
    std::string b = "bplist00";
    std::string offsets;
    for (int i = 0; i < levels; ++i) {
        // The offset is taken before the object is appended. Each object but the last is five
        // bytes, a marker and a four-byte reference, so with three levels they begin at 8, 13 and
        // 18.
        std::uint32_t at = static_cast<std::uint32_t>(b.size());
        // Writes the four bytes from the highest down, as the format stores its numbers
        // big-endian.
        for (int k = 3; k >= 0; --k)
            offsets += static_cast<char>((at >> (8 * k)) & 0xff);
        if (i + 1 < levels) {
            b += '\xA1';
            for (int k = 3; k >= 0; --k)
                b += static_cast<char>(((i + 1) >> (8 * k)) & 0xff);
        } else {
            // The innermost array is the marker for no items, without a reference.
            b += '\xA0';
        }
    }
    // The offset table begins where the objects end, so this has to be read before the table is
    // appended.
    std::uint64_t table = b.size();
    b += offsets;
    std::string trailer(32, '\0');
    // Offsets and references are both four bytes wide. Two bytes would reach only 65535, too few
    // for the 200000 levels used below.
    trailer[6] = 4;
    trailer[7] = 4;
    // Fills in the number of objects at byte 8 and the position of the table at byte 24. The eight
    // bytes between them stay 0, which makes object 0 the root.
    for (int k = 0; k < 8; ++k) {
        trailer[8 + k] = static_cast<char>((std::uint64_t(levels) >> (8 * (7 - k))) & 0xff);
        trailer[24 + k] = static_cast<char>((table >> (8 * (7 - k))) & 0xff);
    }
    return b + trailer;
}

// The builders have to give valid input at a modest depth; otherwise the failures expected at
// 200000 levels would prove nothing about depth.
TEST(PlistTest, ModestNestingParses) {
    EXPECT_EQ(parse(nestedXml(100)).type(), Type::Array);
    EXPECT_EQ(parse(nestedBinary(100)).type(), Type::Array);
}

TEST(PlistTest, DamagedOrHostileBytesFailWithTheParserError) {
    std::string binary = toBinary(sample());
    std::string xml = toXml(sample());
    std::string cyclic = nestedBinary(3);
    // The reference fills bytes 14 to 17 and was 2, so clearing its lowest byte turns it into 0.
    cyclic[17] = 0;  // the second array (at 13: marker, 4-byte reference) now holds the first
    // Input cut short, text that is no list, a comment left open, extreme depth and a cycle. The
    // deep and cyclic ones must end in Error and not in an exhausted stack or an endless walk.
    const std::string cases[] = {
        "",
        "not a property list",
        "bplist00",
        binary.substr(0, binary.size() / 2),
        binary.substr(0, binary.size() - 1),
        xml.substr(0, xml.size() / 2),
        "<?xml version=\"1.0\"?><plist><!-- never closed",
        nestedXml(200000),
        nestedBinary(200000),
        cyclic,
    };
    // Only the first 40 bytes go into the message, since some inputs are very large.
    for (const auto& bytes : cases)
        EXPECT_THROW(parse(bytes), Error) << bytes.substr(0, 40);
}

// XML read strictly: each accepted form has one meaning, the one libplist gives it too; forms
// libplist reads by guessing (octal, hex, trailing junk, an empty number, a key given twice) are
// refused rather than read one way of several.
TEST(PlistTest, XmlIsReadStrictlyAndExactly) {
    // Spaces around a number and within base64 are ignored, character references and CDATA become
    // plain text, and a comment inside a string vanishes. The date is one day and one second after
    // the start of 2001, which gives 86401.
    const std::pair<const char*, Value> accepted[] = {
        {"<string>&lt;&#65;&#x42;&apos;&quot;<![CDATA[<&>]]>a<!-- c -->b</string>",
         Value::string("<AB'\"<&>ab")},
        {"<string/>", Value::string("")},
        {"<integer> -42 </integer>", Value::integer(-42)},
        {"<integer>-9223372036854775808</integer>",
         Value::integer(std::numeric_limits<std::int64_t>::min())},
        {"<real>1e3</real>", Value::real(1000)},
        {"<real>-infinity</real>", Value::real(-INFINITY)},
        {"<data> AA\n E= </data>", Value::data(std::string("\0\x01", 2))},
        {"<date>2001-01-02T00:00:01Z</date>", Value::date(86401, 0)},
        {"<dict ><key>a</key>\n<!-- c --><true></true></dict>",
         dictionaryWith("a", Value::boolean(true))},
    };
    for (const auto& [body, value] : accepted)
        EXPECT_EQ(parse(xmlDocument(body)), value) << body;
    // The largest unsigned value must not wrap around to -1.
    EXPECT_NE(parse(xmlDocument("<integer>18446744073709551615</integer>")), Value::integer(-1));

    // The two long integers lie just outside the range: 2^64, and one below the lowest signed
    // value. 2001 was no leap year, so it has no 29 February. A comment is accepted inside a
    // string but not inside a date or base64 data.
    const char* refused[] = {
        "<integer>010</integer>",
        "<integer>0x10</integer>",
        "<integer>12abc</integer>",
        "<integer></integer>",
        "<integer>18446744073709551616</integer>",
        "<integer>-9223372036854775809</integer>",
        "<real>1.5x</real>",
        "<real>0x10</real>",
        "<date>2001-1-1T0:0:0Z</date>",
        "<date>2001-02-29T00:00:00Z</date>",
        "<date>2001-01-01T00:00:00Z\r\r</date>",
        "<data>AAE</data>",
        "<data>A=AE</data>",
        "<dict><key>a</key><true/><key>a</key><false/></dict>",
        "<dict><key>a</key></dict>",
        "<array><key>a</key></array>",
        "<dict a=\"1\"/>",
        "<string>&foo;</string>",
        "<string>&#0;</string>",
        "<string>&#xD800;</string>",
        "<true/><true/>",
        "<!--><true/><!-- -->",
        "<date>2001<!-- -->-01-01T00:00:00Z</date>",
        "<data>AA<!-- -->E=</data>",
        "<string>a<!-- -- -->b</string>",
    };
    for (const char* body : refused)
        EXPECT_THROW(parse(xmlDocument(body)), Error) << body;
    // A document cannot declare entities of its own, so none can be expanded.
    EXPECT_THROW(parse("<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><true/></plist>"), Error);
    EXPECT_THROW(parse("<plist version= 1.0\"><true/></plist>"), Error);
    for (const char* prologue : {"<!DOCTYPEplist>", "<!DOCTYPE plist PUBLIC \"a\">",
                                 "<!DOCTYPE plist SYSTEM \"a>", "<?php x?>"})
        EXPECT_THROW(parse(std::string(prologue) + "<plist><true/></plist>"), Error) << prologue;
    // Single quotes are as good as double ones around the identifier.
    EXPECT_EQ(parse("<!DOCTYPE plist SYSTEM 'x.dtd'><plist><true/></plist>"), Value::boolean(true));
}

// The text is libplist's own, so stores written before stay byte for byte as they were.
TEST(PlistTest, XmlIsWrittenAsLibplistWritesIt) {
    Value inner = Value::array();
    // 51 bytes make 68 base64 characters, just enough to break the line: 60 on the first and 8 on
    // the second.
    inner.append(Value::data(std::string(51, '\x01')));
    // Empty data is still written as an opening and a closing tag on two lines, while the empty
    // dictionary below becomes one self-closing tag.
    inner.append(Value::data(""));
    // The real is written with 17 significant digits, enough to read back the same double, and the
    // key needs three escapes.
    Value root = dictionaryWith("k&<>", Value::real(0.1));
    root.set("a", std::move(inner));
    root.set("e", Value::dictionary());
    root.set("i", Value::integer(-5));
    EXPECT_EQ(toXml(root),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>k&amp;&lt;&gt;</key>\n"
              "\t<real>0.10000000000000001</real>\n"
              "\t<key>a</key>\n"
              "\t<array>\n"
              "\t\t<data>\n"
              "\t\tAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\n"
              "\t\tAQEBAQEB\n"
              "\t\t</data>\n"
              "\t\t<data>\n"
              "\t\t</data>\n"
              "\t</array>\n"
              "\t<key>e</key>\n"
              "\t<dict/>\n"
              "\t<key>i</key>\n"
              "\t<integer>-5</integer>\n"
              "</dict>\n"
              "</plist>\n");
}

// Replaced keys keep their places, new ones go last, removed ones go; everything else is kept as
// its bytes are, so what toXml wrote comes back as toXml writes the changed tree.
TEST(PlistTest, RootEntriesAreReplacedAndTheRestKeptAsWritten) {
    const Value root = sample();
    const Value list = Value::string("new list"), added = Value::integer(1);
    // A pointer to a value sets the key and a null pointer removes it. The four changes replace a
    // key in the middle, remove the first, add a new one and remove one that is not there. The
    // values are only pointed to and must outlive the list.
    const std::vector<RootChange> changes = {
        {"array", &list}, {"zeta", nullptr}, {"added", &added}, {"absent", nullptr}};
    Value expected = root;
    expected.set("array", list);
    expected.remove("zeta");
    expected.set("added", added);
    // Binary input is accepted too, and the result is XML in both cases.
    for (auto* write : {&toBinary, &toXml})
        EXPECT_EQ(replaceRootEntries(write(root), changes), toXml(expected));
    EXPECT_EQ(replaceRootEntries(toXml(Value::dictionary()), {{"added", &added}}),
              toXml(parse(xmlDocument("<dict><key>added</key><integer>1</integer></dict>"))));
    // Removing the only key must give the same text as a dictionary that was empty from the start.
    EXPECT_EQ(replaceRootEntries(xmlDocument("<dict><key>a</key><true/></dict>"), {{"a", nullptr}}),
              toXml(Value::dictionary()));

    // A hand-written value nobody changes keeps its comments, sections and entities.
    const std::string kept = "<array><string>a<![CDATA[<b>]]>&amp;</string><!-- note --></array>";
    const std::string edited = replaceRootEntries(
        xmlDocument("<dict><key>k</key>" + kept + "<key>s</key><true/></dict>"), {{"s", &added}});
    // The kept value appears exactly as it was written, while the line break and tab around its
    // key are those of toXml.
    EXPECT_NE(edited.find("\t<key>k</key>\n\t" + kept + "\n"), std::string::npos) << edited;
    Value keptToo = Value::dictionary();
    keptToo.set("k", parse(xmlDocument(kept)));
    keptToo.set("s", added);
    EXPECT_EQ(parse(edited), keptToo);
}

// What is kept unbuilt is still checked as parse checks it.
TEST(PlistTest, ReplacingRootEntriesChecksWhatItKeeps) {
    const Value one = Value::integer(1);
    // The one change sets t, so everything wrong here lies in what would be kept: inside s,
    // between root keys, after the root, or in the root not being a dictionary.
    const char* refused[] = {
        "<dict><key>s</key><dict><key>a</key><true/><key>a</key><true/></dict></dict>",
        "<dict><key>s</key><array><integer>010</integer></array></dict>",
        "<dict><key>s</key><array><string>&#0;</string></array></dict>",
        "<dict><key>s</key><array><dict><key>CF$UID</key><true/></dict></array></dict>",
        "<dict><key>s</key><array><real>nan(0x5)</real></array></dict>",
        "<dict><key>s</key><array><true/></dict>",
        "<dict><key>s</key><true/><key>s</key><false/></dict>",
        "<dict><key>s</key><true/></dict><true/>",
        "<array><true/></array>",
        "<string>not a dictionary</string>",
    };
    for (const char* body : refused)
        EXPECT_THROW(replaceRootEntries(xmlDocument(body), {{"t", &one}}), Error) << body;
    EXPECT_THROW(replaceRootEntries(toBinary(Value::array()), {{"t", &one}}), Error);
    // A new key has to pass the same check as one given to set.
    EXPECT_THROW(replaceRootEntries(toXml(sample()), {{"CF$UID", &one}}), Error);
    // A key given twice far apart in a large kept dictionary, and at two levels (allowed).
    std::string large = "<dict><key>s</key><dict>";
    // Every k entry holds a dictionary with a k1 of its own. That repeats an outer key on another
    // level, which is allowed because keys need to be unique only within one dictionary.
    for (int i = 0; i < 40; ++i)
        large += "<key>k" + std::to_string(i) + "</key><dict><key>k1</key><true/></dict>";
    EXPECT_NO_THROW(replaceRootEntries(xmlDocument(large + "</dict></dict>"), {{"t", &one}}));
    // The added k3 repeats one from near the start, with dozens of entries between the two.
    EXPECT_THROW(replaceRootEntries(xmlDocument(large + "<key>k3</key><true/></dict></dict>"),
                                    {{"t", &one}}),
                 Error);
    // The slice below drops the prologue and the closing plist tag, leaving just the nested arrays
    // to put under s.
    const std::string deep = nestedXml(200000);
    EXPECT_THROW(
        replaceRootEntries(xmlDocument("<dict><key>s</key>" +
                                       deep.substr(deep.find("<array>"),
                                                   deep.rfind("</plist>") - deep.find("<array>")) +
                                       "</dict>"),
                           {{"t", &one}}),
        Error);
}

// Values found while parsing can be written back in place: of what toXml wrote, the same bytes
// as writing the whole changed tree.
TEST(PlistTest, LocatedValuesAreReplacedInPlace) {
    Value config = Value::dictionary();
    config.set("HTTPPort", Value::integer(3128));
    Value proxies = Value::dictionary();
    proxies.set("Configuration", std::move(config));
    Value service = Value::dictionary();
    service.set("Proxies", std::move(proxies));
    // Has the searched name at the wrong depth, so a search by name alone would find four values
    // instead of two.
    service.set("Configuration", Value::string("a service's own key, one level up"));
    Value services = Value::array();
    // The service is copied into the list twice, which gives two equal configurations at different
    // places in the text.
    services.append(service);
    services.append(service);
    Value root = Value::dictionary();
    root.set("Services", std::move(services));

    const std::string xml = toXml(root);
    std::vector<Located> found;
    // Depth 4 counts the steps from the root: Services, the item in its list, Proxies and
    // Configuration.
    Value parsed = parseLocating(xml, "Configuration", 4, found);
    ASSERT_EQ(found.size(), 2u);
    for (const Located& located : found) {
        // A span runs from the first byte of the value's element to just past its last. Put into a
        // document of its own, that piece must parse to the value that was found.
        EXPECT_EQ(parse(xmlDocument(
                      xml.substr(located.span.begin, located.span.end - located.span.begin))),
                  located.value.copy());
    }
    Value changed = Value::dictionary();
    changed.set("HTTPProxy", Value::string("127.0.0.1"));
    changed.set("Nested", sample());
    // The replacement borrows `changed`, which must therefore live until the text is written. The
    // spans are positions in xml and fit no other text.
    const Replacement second{found[1].span, changed.view(), 4};
    // Makes the same change in the tree to get the expected text. The values in found look into
    // this tree, so only their spans are used from here on.
    parsed.ref().get("Services")->at(1)->get("Proxies")->set("Configuration", changed);
    EXPECT_EQ(replaceSpans(xml, {second}), toXml(parsed));
    EXPECT_EQ(replaceSpans(xml, {}), xml);
    // Spans have to come in the order of the text; here the second is given before the first.
    EXPECT_THROW(replaceSpans(xml, {second, {found[0].span, changed.view(), 4}}), Error);

    // A binary list has no text to point into. The two earlier finds have to be gone, so the list
    // is emptied even when nothing is located.
    parseLocating(toBinary(root), "Configuration", 4, found);
    EXPECT_TRUE(found.empty());
}

TEST(PlistTest, EveryTruncationOfABinaryListFails) {
    std::string binary = toBinary(sample());
    // Tries each length from 0 to one byte short of the whole. The format is read from the trailer
    // in its last 32 bytes, so any cut shifts or destroys that trailer.
    for (std::size_t length = 0; length < binary.size(); ++length)
        EXPECT_THROW(parse(binary.substr(0, length)), Error) << length;
}

}  // namespace
}  // namespace platform::plist
