/*
 * Covers the functions of Metadata that turn a response body into a JSON document and derive
 * website, gateway and registration addresses from it. A body that already holds the gateway key
 * is taken as it is; otherwise the message text, or the whole body, is unscrambled first. The
 * tests make such input with the scrambling function, so both directions are checked against each
 * other. The address functions differ in how they treat bad input: some throw a ClientError,
 * others move on to the next source or a default. Version comparison and a fixed user agent text
 * complete the set.
 */
#include "model/metadata.h"

#include <gtest/gtest.h>

#include "model/client_error.h"
#include "model/network_defaults.h"
#include "platform/text/json.h"
#include "platform/url/base64.h"

namespace {

using Json = nlohmann::json;

// The failure is recorded without stopping the test, so the cases after it still run. Just
// ClientError is caught; another exception type leaves the test body and fails it. Commas in the
// statement must stand inside parentheses, or the preprocessor splits the argument.
#define EXPECT_CLIENT_ERROR(statement, text)                     \
    try {                                                        \
        statement;                                               \
        ADD_FAILURE() << "no error from " #statement;            \
    } catch (const ClientError& e) {                             \
        EXPECT_EQ(e.message(), std::string(text)) << #statement; \
    }

// The inner braces around the single address build a one-element array, which is the shape the
// gateway list needs.
const Json kDocument = {{"api_gateway", {"https://g.example"}}, {"website_official", "https://o"}};

// The presence of api_gateway alone marks a plain document, even when its value is null. The
// message beside it is then not looked at, so "garbage" causes no error.
TEST(MetadataDecode, PlainObjectWithGatewaysComesBackUnchanged) {
    Json body = kDocument;
    body["message"] = "garbage";
    EXPECT_EQ(Metadata::decode(body.dump()), body);
    Json nullGateways = {{"api_gateway", nullptr}};
    EXPECT_EQ(Metadata::decode(nullGateways.dump()), nullGateways);
}

TEST(MetadataDecode, UnscramblesMessageOrWholeBody) {
    std::string scrambled = Metadata::scramble(kDocument.dump());
    // Text of up to one block is not scrambled at all, so the sample must be several blocks long
    // for this test to prove anything.
    ASSERT_GT(scrambled.size(), 3 * Metadata::kScrambleBlockLength);
    EXPECT_NE(platform::base64::decode(scrambled), kDocument.dump());  // really scrambled

    EXPECT_EQ(Metadata::decode(Json{{"message", scrambled}}.dump()), kDocument);
    EXPECT_EQ(Metadata::decode(scrambled), kDocument);
    EXPECT_EQ(Metadata::decode(" \r\n\t" + scrambled + "\n\u3000"), kDocument);
    // A message is used as received: blanks inside it are no Base64.
    EXPECT_CLIENT_ERROR(Metadata::decode(Json{{"message", " " + scrambled}}.dump()),
                        "入口配置解析失败");
    // An empty message falls back to the body, which is JSON, not Base64.
    EXPECT_CLIENT_ERROR(Metadata::decode(Json{{"message", ""}}.dump()), "入口配置解析失败");
    // With neither key present, the JSON text itself is tried as Base64 and fails on its braces
    // and quotes.
    EXPECT_CLIENT_ERROR(Metadata::decode(Json{{"other", 1}}.dump()), "入口配置解析失败");
}

TEST(MetadataDecode, ScrambleRoundTripsEveryLength) {
    // Covers rests of every size, including one exactly one block long.
    for (std::size_t n = 0; n < 40; ++n) {
        // The document is 8 + n bytes long, so the loop covers 8 to 47 bytes, or 12 to 64 Base64
        // characters, and meets each of the three padding forms.
        Json document = {{"k", std::string(n, 'x')}};
        EXPECT_EQ(Metadata::decode(Metadata::scramble(document.dump())), document) << n;
    }
}

TEST(MetadataDecode, ShortTextIsPlainBase64) {
    // Up to one block length nothing is reversed or dropped.
    std::string text = platform::base64::encode("{}");
    // "{}" encodes to the four characters "e30=", which is below the block length.
    ASSERT_LE(text.size(), Metadata::kScrambleBlockLength);
    EXPECT_EQ(Metadata::scramble("{}"), text);
    EXPECT_EQ(Metadata::decode(text), Json::object());
}

TEST(MetadataDecode, UnscramblingFollowsTheBlockRule) {
    // Blocks of 7: four data characters reversed, three of filler (any characters at all); a
    // rest of at most one block is kept as it is.
    ASSERT_EQ(platform::base64::encode("{\"a\":12345}"), "eyJhIjoxMjM0NX0=");
    // Traced by block, "hJye" reverses to "eyJh", "xojI" to "Ijox" and "0MjM" to "MjM0", each
    // followed by three dropped characters. The rest "NX0=" is kept, and joined they give the
    // Base64 text above.
    EXPECT_EQ(Metadata::decode("hJye!!!xojI@#$0MjM%^&NX0="), (Json{{"a", 12345}}));
    // The comparison stops after the data characters, because the decoder accepts any filler
    // behind them.
    EXPECT_EQ(Metadata::scramble("{\"a\":12345}").substr(0, 4), "hJye");
}

// The error type tells how far decoding got. Text that is no Base64 gives a ClientError, while
// Base64 that holds broken JSON gives the exception of the JSON parser.
TEST(MetadataDecode, Failures) {
    EXPECT_CLIENT_ERROR(Metadata::decode("not base64 at all"), "入口配置解析失败");
    // Bytes that are no UTF-8 read as empty text, which decodes to no JSON at all.
    EXPECT_THROW(Metadata::decode("\xff\xfe"), Json::parse_error);
    // Valid Base64 of something that is not an object.
    EXPECT_CLIENT_ERROR(Metadata::decode(Metadata::scramble("[1,2]")), "入口配置解析失败");
    EXPECT_THROW(Metadata::decode(Metadata::scramble("not json")), Json::parse_error);
    // A bare number is refused with JsonError, whereas the array above ends in a ClientError;
    // callers therefore have to handle both types.
    EXPECT_THROW(Metadata::decode(Metadata::scramble("42")), platform::JsonError);
    EXPECT_THROW(Metadata::decode(""), Json::parse_error);  // nothing decodes to no JSON
    // The brackets are unbalanced as well, yet the expected error is JsonError and not the
    // parse_error of malformed text.
    EXPECT_THROW(Metadata::decode(Metadata::scramble(std::string(5000, '[') + "]")),
                 platform::JsonError);
}

// 1e309 exceeds the largest double. As a plain body it is not accepted as JSON and then fails as
// Base64. The second body matters most: its message "e30=" would decode to an empty object, so the
// error proves that the bad number elsewhere spoils the whole body.
TEST(MetadataDecode, NumbersPastADoubleAreNotMetadata) {
    // Once escaped with the JSON library's own out_of_range.
    for (const char* body : {"1e309", "{\"message\":\"e30=\",\"x\":1e400}", "[1e309]"})
        EXPECT_CLIENT_ERROR(Metadata::decode(body), "入口配置解析失败");
    EXPECT_THROW(Metadata::decode(Metadata::scramble("{\"x\":1e309}")), platform::JsonError);
}

// An empty path or a lone slash becomes /clients/, while another path just gains a closing slash.
// User, port, query and fragment stay in place, so the slash goes before the "?" and not at the
// end of the text.
TEST(MetadataGateway, NormalisesThePath) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] :
         {Case{"https://g.example", "https://g.example/clients/"},
          Case{"https://g.example/", "https://g.example/clients/"},
          Case{"https://g.example/api", "https://g.example/api/"},
          Case{"https://g.example/api/", "https://g.example/api/"},
          Case{"https://u@g.example:8443?q=1#f", "https://u@g.example:8443/clients/?q=1#f"},
          Case{"https://g.example/a/b?x#y", "https://g.example/a/b/?x#y"}}) {
        EXPECT_EQ(Metadata::gateway(in), out) << in;
    }
}

TEST(MetadataGateway, RejectsAnythingButHttpsWithAHost) {
    for (const char* text :
         {"http://g.example", "g.example", " https://g.example", "HTTPS://g.example",
          "https:///path", "https://", "", "ftp://g", "https://g .example"}) {
        EXPECT_CLIENT_ERROR(Metadata::gateway(text), "登录网关必须使用 HTTPS");
    }
}

TEST(MetadataWebsites, OfficialFallsBackToTheDefault) {
    const auto& fallback = Metadata::defaultOfficialWebsite();
    ASSERT_EQ(fallback.components().scheme, "https");
    EXPECT_TRUE(fallback.components().hasHost());
    // The empty path matters to legalURL, which puts its own path, such as "/terms", directly
    // after the host.
    EXPECT_EQ(fallback.components().path, "");
    // Both calls must return the same object, so a reference kept by a caller does not point to a
    // temporary.
    EXPECT_EQ(&fallback, &Metadata::defaultOfficialWebsite());

    Json good = {{"website_official", "https://o.example/x"}};
    EXPECT_EQ(Metadata::officialWebsiteURL(&good).absoluteString(), "https://o.example/x");
    // Each unusable value leads to the default without an error, including a number and an address
    // with a leading blank.
    for (const Json& value :
         {Json("http://o.example"), Json(443), Json(""), Json(" https://o.example")}) {
        Json metadata = {{"website_official", value}};
        EXPECT_EQ(Metadata::officialWebsiteURL(&metadata), fallback) << value;
    }
    EXPECT_EQ(Metadata::officialWebsiteURL(nullptr), fallback);
    // Metadata that is not an object is treated like missing metadata, even though the array holds
    // a valid address.
    Json notObject = Json::array({"https://o.example"});
    EXPECT_EQ(Metadata::officialWebsiteURL(&notObject), fallback);
}

// There is no fallback for the mirror: a missing or unusable address throws. "https:/m" fails
// because a single slash introduces no host.
TEST(MetadataWebsites, MirrorMustBeHttps) {
    EXPECT_EQ(
        Metadata::mirrorWebsiteURL({{"website_proxy", "https://m.example/p?q"}}).absoluteString(),
        "https://m.example/p?q");
    for (const Json& metadata : {Json::object(), Json{{"website_proxy", "http://m.example"}},
                                 Json{{"website_proxy", 7}}, Json{{"website_proxy", "https:/m"}}}) {
        EXPECT_CLIENT_ERROR(Metadata::mirrorWebsiteURL(metadata),
                            "服务器未返回有效的 HTTPS 镜像站点地址");
    }
}

// Sites are tried in the order mirror, gateways, official website, default. Here the mirror is not
// HTTPS and the first two gateways are unusable, so g1 wins although a valid official site is
// present.
TEST(MetadataLegal, FirstUsableSiteWithThePath) {
    Json metadata = {{"website_proxy", "http://mirror.example"},
                     {"website_official", "https://official.example"}};
    std::vector<std::string> gateways = {"", "ftp://x", "https://g1.example/clients/?q=1#f",
                                         "https://g2.example"};
    EXPECT_EQ(Metadata::legalURL("/terms", &metadata, gateways).absoluteString(),
              "https://g1.example/terms");

    // Once the mirror is valid it comes before the gateways. Its own path, query and fragment are
    // dropped, and the blank in the new path is percent-encoded.
    metadata["website_proxy"] = "https://mirror.example/old?x#y";
    EXPECT_EQ(Metadata::legalURL("/privacy policy", &metadata, gateways).absoluteString(),
              "https://mirror.example/privacy%20policy");

    EXPECT_EQ(Metadata::legalURL("/terms", nullptr, {}).absoluteString(),
              Metadata::defaultOfficialWebsite().absoluteString() + "/terms");
    Json officialOnly = {{"website_official", "https://official.example"}};
    EXPECT_EQ(Metadata::legalURL("/t", &officialOnly, {}).absoluteString(),
              "https://official.example/t");
    EXPECT_EQ(Metadata::legalURL("", &officialOnly, {}).absoluteString(),
              "https://official.example");
    // A path that cannot follow a host: the default website itself, with its own path.
    EXPECT_EQ(Metadata::legalURL("terms", &metadata, gateways), Metadata::defaultOfficialWebsite());
}

// A register_url that is text settles the matter alone: if it is invalid, the call throws even
// though a good gateway is listed.
TEST(MetadataRegistration, RegisterUrlOrGateways) {
    EXPECT_EQ(Metadata::registrationURL({{"register_url", "https://r.example/join"},
                                         {"api_gateway", {"https://g.example"}}})
                  .absoluteString(),
              "https://r.example/join");
    for (const Json& bad : {Json("http://r.example"), Json("")}) {
        EXPECT_CLIENT_ERROR(Metadata::registrationURL(
                                {{"register_url", bad}, {"api_gateway", {"https://g.example"}}}),
                            "注册页面地址无效");
    }
    // Not a string: the gateways are tried, skipping the ones that do not normalise.
    EXPECT_EQ(Metadata::registrationURL(
                  {{"register_url", 5}, {"api_gateway", {"http://bad", "https://g.example"}}})
                  .absoluteString(),
              "https://g.example/clients/signup");
    // "signup" is appended to the normalised gateway, so /api becomes /api/ and then /api/signup.
    // Without the added slash the two names would run together.
    EXPECT_EQ(
        Metadata::registrationURL({{"api_gateway", {"https://g.example/api"}}}).absoluteString(),
        "https://g.example/api/signup");
    // The gateway list must be an array made up of strings. A single 3 in it voids the whole list,
    // although the first entry would do.
    for (const Json& metadata :
         {Json::object(), Json{{"api_gateway", "https://g.example"}},
          Json{{"api_gateway", {"https://g.example", 3}}}, Json{{"api_gateway", {"http://g"}}},
          Json{{"register_url", nullptr}}, Json::array()}) {
        EXPECT_CLIENT_ERROR(Metadata::registrationURL(metadata), "服务器未提供有效的注册入口");
    }
}

// Parts are compared as numbers, so 1.2.10 is newer than 1.2.9 although it sorts lower as text.
// Missing parts count as zero, which makes 1.2 and 1.2.0 equal.
TEST(MetadataVersions, IsNewerTable) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // A version has one to four parts of plain ASCII digits, each within a signed 64-bit integer.
    // If either side breaks this, the answer is false, so 1.2.3.4.5 is not newer than 1. Leading
    // zeros are allowed: "010" is ten.
    for (auto [a, b, newer] : {Case{"1.2.10", "1.2.9", true},
                               Case{"1.2.9", "1.2.10", false},
                               Case{"1.2", "1.2.0", false},
                               Case{"1.2.0", "1.2", false},
                               Case{"2", "1.9.9.9", true},
                               Case{"1.2.3", "1.2.3", false},
                               Case{"1.0.0.1", "1", true},
                               Case{"1.2.3.4.5", "1", false},
                               Case{"1", "1.2.3.4.5", false},
                               Case{"1..2", "1", false},
                               Case{"1", "1..2", false},
                               Case{"v2", "1", false},
                               Case{"1", "v2", false},
                               Case{"+2", "1", false},
                               Case{"-1", "-2", false},
                               Case{" 2", "1", false},
                               Case{"", "1", false},
                               Case{"2.", "1", false},
                               Case{"9223372036854775807", "1", true},
                               Case{"9223372036854775808", "1", false},
                               Case{"٣", "1", false},
                               Case{"010", "9", true}}) {
        EXPECT_EQ(Metadata::isNewer(a, b), newer) << a << " vs " << b;
    }
}

TEST(NetworkDefaults, UserAgentIsDesktopSafari) {
    // The adjoining literals join into one string, so the blank at the end of a piece belongs to
    // the value.
    EXPECT_EQ(NetworkDefaults::userAgent,
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
              "Gecko) Version/17.0 Safari/605.1.15");
}

}  // namespace
