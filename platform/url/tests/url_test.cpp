/*
 * Checks URL parsing, URL composing and Base64 against literal texts. The URL tests parse a text,
 * compare or change its parts, and turn them back into text, so they cover the agreement between
 * both directions as well as the refusals. The Base64 tests pair known encodings with malformed
 * input and round trips.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include "platform/url/base64.h"

namespace platform::url {
namespace {

using namespace std::literals;

// Upper-case letters in the scheme and host, and the escape in the path, must survive unchanged.
TEST(UrlParse, SplitsEveryPartAsWritten) {
    auto parts = Components::parse("HTTPS://user:pw@Example.com:8443/a/b%20c?x=1&y#frag");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "HTTPS");
    EXPECT_EQ(parts->userinfo, "user:pw");
    EXPECT_EQ(parts->host, "Example.com");
    EXPECT_EQ(parts->port, "8443");
    EXPECT_EQ(parts->path, "/a/b%20c");
    EXPECT_EQ(parts->query, "x=1&y");
    EXPECT_EQ(parts->fragment, "frag");
}

TEST(UrlParse, AbsentAndEmptyPartsDiffer) {
    auto bare = Components::parse("https://h");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->userinfo);
    EXPECT_FALSE(bare->port);
    EXPECT_EQ(bare->path, "");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);

    // A bare "?" or "#" makes its part present but empty, unlike in the text above.
    auto empty = Components::parse("https://h?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->query, "");
    EXPECT_EQ(empty->fragment, "");

    // The "//" alone makes the host present, so only hasHost() tells that it is empty.
    auto noHost = Components::parse("https:///x");
    ASSERT_TRUE(noHost);
    EXPECT_EQ(noHost->host, "");
    EXPECT_FALSE(noHost->hasHost());

    // Without "//" there is no authority, and the "@" is ordinary path text.
    auto mail = Components::parse("mailto:a@b.c");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->scheme, "mailto");
    EXPECT_FALSE(mail->host);
    EXPECT_EQ(mail->path, "a@b.c");
}

// The colons inside the brackets belong to the host; only the one after "]" starts the port.
TEST(UrlParse, IpLiteralKeepsBrackets) {
    auto parts = Components::parse("https://[::1]:8080/p");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "[::1]");
    EXPECT_EQ(parts->port, "8080");
    EXPECT_EQ(parts->text(), "https://[::1]:8080/p");
}

TEST(UrlParse, RejectsTextThatIsNoUriReference) {
    // The sv suffix keeps the literal's full length, so the trailing NUL in the last text reaches
    // the parser.
    for (std::string_view text : {" https://h"sv, "https://h "sv, "https://h/a b"sv,
                                  "https://ex ample"sv, "https://例子.com"sv, "http://[::1"sv,
                                  "ht tp://h"sv, "\thttps://h"sv, "https://h/\0"sv}) {
        EXPECT_FALSE(Components::parse(text)) << text;
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(UrlCompose, RoundTripsAndKeepsUnchangedParts) {
    for (std::string_view text :
         {"https://u@h:1/p?q#f", "https://h", "mailto:x@y", "/relative/only", "https://h:/"}) {
        auto parts = Components::parse(text);
        ASSERT_TRUE(parts) << text;
        EXPECT_EQ(parts->text(), text);
    }
}

TEST(UrlCompose, RefusesPartsThatMakeNoUrl) {
    auto parts = *Components::parse("https://h/x");
    parts.path = "relative";
    EXPECT_FALSE(parts.text());  // a path after an authority must start with "/"
    EXPECT_FALSE(Url::fromComponents(parts));

    // Written out, this path would follow "urn:" as "//looks-like-host" and be read as an
    // authority.
    auto noAuthority = *Components::parse("urn:x");
    noAuthority.path = "//looks-like-host";
    EXPECT_FALSE(noAuthority.text());

    auto badHost = *Components::parse("https://h/");
    badHost.host = "evil.com/x";
    EXPECT_FALSE(badHost.text());

    auto badUser = *Components::parse("https://h/");
    badUser.userinfo = "a@b";
    EXPECT_FALSE(badUser.text());
}

TEST(UrlCompose, SetPathEncodesWhatAPathCannotHold) {
    auto parts = *Components::parse("https://h/old?q#f");
    // The input counts as decoded text, so its "%" becomes "%25", and "é" is escaped as its two
    // UTF-8 bytes.
    parts.setPath("/legal/terms of use%/é");
    EXPECT_EQ(parts.path, "/legal/terms%20of%20use%25/%C3%A9");
    // setPath leaves the old query and fragment in place, so they are cleared before the whole
    // text is compared.
    parts.query.reset();
    parts.fragment.reset();
    auto url = Url::fromComponents(parts);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "https://h/legal/terms%20of%20use%25/%C3%A9");

    parts.setPath("?#");
    EXPECT_EQ(parts.path, "%3F%23");
    EXPECT_FALSE(parts.text());  // no leading "/" after a host
}

TEST(Base64, EncodesAndDecodesStandardForm) {
    struct Case {
        std::string_view bytes, text;
    };
    // Lengths leaving 0, 1 and 2 bytes over are covered, and the last two cases reach "/" and "+"
    // in the alphabet.
    for (auto [bytes, text] :
         {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
          Case{"foob", "Zm9vYg=="}, Case{"\xff\xfe\xfd", "//79"}, Case{"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(base64::encode(bytes), text);
        EXPECT_EQ(base64::decode(text), std::string(bytes)) << text;
    }
}

TEST(Base64, StrictDecodingRejectsAnythingElse) {
    // Among these are wrong lengths, "=" before the end, blanks, the "-" and "_" of the URL
    // alphabet, and NUL bytes, which need the sv suffix to be seen.
    for (std::string_view text :
         {"Zg"sv, "Zg="sv, "Zm9"sv, "Z==="sv, "===="sv, "Zg==Zg=="sv, "Zm=v"sv, "Zm9v "sv,
          " Zm9v"sv, "Zm9v\n"sv, "Zm-_"sv, "Zm9v="sv, "Zg\0="sv, "Zg=\0"sv}) {
        EXPECT_FALSE(base64::decode(text)) << text;
    }
}

TEST(Base64, RoundTripsAllByteValues) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    // Lengths 256 down to 249 pass through every remainder modulo 3, so each form of padding
    // occurs.
    for (std::size_t n = 0; n < 8; ++n) {
        std::string piece = bytes.substr(0, bytes.size() - n);
        EXPECT_EQ(base64::decode(base64::encode(piece)), piece);
    }
}

}  // namespace
}  // namespace platform::url
