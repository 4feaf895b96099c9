/*
 * Checks a KConfig-style file editor that works on a string held in memory: lookup,
 * byte-preserving edits, immutability markers and value decoding. Reads and edits go through a
 * KConfigFile built from literal text, while decoding is a separate free function, so value() is
 * expected to return text that is still undecoded. The edit test uses a second, untouched instance
 * as the record of what must be restored.
 */
#include <gtest/gtest.h>

#include "app/desktop_agent/kconfig_file.h"

namespace {

constexpr const char* kGroup = "Proxy Settings";

// A file with the things a careless writer loses: a comment, a localised key, a duplicate group,
// another group after ours, CRLF in another group, odd spacing around '='.
const std::string kBusy =
    "# written by hand\n"
    "[Proxy Settings]\n"
    "httpProxy=http://old 1\n"
    "NoProxyFor=localhost,127.0.0.1\n"
    "\n"
    "[Other]\r\n"
    "httpProxy=http://not-ours 2\r\n"
    "\n"
    "[Proxy Settings]\n"
    "httpProxy = http://later 3\n"
    "Comment[de]=Hallo\n"
    "\n"
    "[Last]\n"
    "x=1";

TEST(KConfigFile, ReadsTheLastValueOfAKeyAsKConfigDoes) {
    KConfigFile file(kBusy);
    // The later duplicate group wins. The space before '=' is not part of the key, but the one
    // after it stays in the value.
    EXPECT_EQ(file.value(kGroup, "httpProxy"), " http://later 3");
    EXPECT_EQ(file.value(kGroup, "NoProxyFor"), "localhost,127.0.0.1");
    EXPECT_EQ(file.value(kGroup, "Comment"), std::nullopt);  // only a localised one
    EXPECT_EQ(file.value("Other", "httpProxy"), "http://not-ours 2");
    EXPECT_EQ(file.value(kGroup, "socksProxy"), std::nullopt);
    EXPECT_TRUE(file.hasGroup(kGroup));
    // A group name has to match in full, not just as a prefix.
    EXPECT_FALSE(KConfigFile("[Proxy Settings2]\n").hasGroup(kGroup));
}

// Setting values (existing or new) and taking them back again leaves every byte as it was.
TEST(KConfigFile, SetThenPutBackIsByteForByte) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"busy file", kBusy},
        {"empty file", ""},
        {"group at the end without a final line break", "[A]\na=1\n[Proxy Settings]\nProxyType=0"},
        {"no group", "[A]\na=1\n"},
        {"group with only comments", "[Proxy Settings]\n# nothing yet\n\n[B]\nb=2\n"},
    };
    const char* keys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KConfigFile original(c.bytes);
        KConfigFile file(c.bytes);
        for (const char* key : keys)
            file.set(kGroup, key, std::string("http://127.0.0.1 8303/") + key);
        for (const char* key : keys)
            EXPECT_EQ(file.value(kGroup, key), std::string("http://127.0.0.1 8303/") + key);
        // The same key in another group must not be touched by the edits.
        EXPECT_EQ(file.value("Other", "httpProxy"), original.value("Other", "httpProxy"));
        for (const char* key : keys) {
            if (auto before = original.value(kGroup, key))
                file.set(kGroup, key, *before);
            else
                file.remove(kGroup, key);
        }
        // Only a group that set() had to create may go; the comments-only case must keep its
        // header.
        if (!original.hasGroup(kGroup)) file.removeEmptyGroup(kGroup);
        EXPECT_EQ(file.bytes(), c.bytes);
    }
}

TEST(KConfigFile, ImmutableMarkers) {
    struct Case {
        const char* name;
        const char* bytes;
        bool httpLocked;
        bool typeLocked;
    };
    // ProxyType appears in none of these inputs, so a group or file marker must lock even absent
    // keys.
    const Case cases[] = {
        {"none", "[Proxy Settings]\nhttpProxy=x\n", false, false},
        {"one key", "[Proxy Settings]\nhttpProxy[$i]=x\n", true, false},
        {"the group", "[Proxy Settings][$i]\nhttpProxy=x\n", true, true},
        {"the whole file", "[$i]\n[Proxy Settings]\nhttpProxy=x\n", true, true},
        {"another group only", "[Other][$i]\n[Proxy Settings]\nhttpProxy=x\n", false, false},
        {"a key of another group", "[Other]\nhttpProxy[$i]=x\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KConfigFile file(c.bytes);
        EXPECT_EQ(file.immutable(kGroup, "httpProxy"), c.httpLocked);
        EXPECT_EQ(file.immutable(kGroup, "ProxyType"), c.typeLocked);
    }
}

TEST(KConfigFile, DecodesValuesAsKConfigReadsThem) {
    EXPECT_EQ(decodeKConfigValue("  http://127.0.0.1 8303  "), "http://127.0.0.1 8303");
    // After C++ unescaping the input holds \s, \t and \\, which decode to a space, a tab and one
    // backslash.
    EXPECT_EQ(decodeKConfigValue("\\shttp://x\\t1\\\\"), " http://x\t1\\");
    // An unknown escape keeps its backslash.
    EXPECT_EQ(decodeKConfigValue("a\\x"), "a\\x");
}

}  // namespace
