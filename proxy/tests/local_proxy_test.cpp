/*
 * Pins down which ports the proxy commands may request and which host and port pairs count as our
 * own. The two sets differ by design: 54392 is recognised as owned but cannot be requested.
 * Command parsing is strict about form, while ports read from settings may carry leading zeros.
 */
#include "proxy/local_proxy.h"

#include <gtest/gtest.h>

namespace {

TEST(LocalProxyTest, EnablePortAcceptsOnlyCanonicalPortsInRange) {
    struct Case {
        const char* command;
        std::optional<std::int64_t> port;
    };
    // A bare "enable" means 8303. The range ends are tested on both sides: 8312 passes, 8302 and
    // 8313 do not. Signs, spaces, leading zeros, trailing text and a number too large for 64 bits
    // give no port.
    const Case cases[] = {
        {"enable", 8303},         {"enable:8303", 8303},  {"enable:8312", 8312},
        {"enable:8302", {}},      {"enable:8313", {}},    {"enable:54392", {}},
        {"enable:08303", {}},     {"enable:+8303", {}},   {"enable: 8303", {}},
        {"enable:8303 ", {}},     {"enable:", {}},        {"enable:-8303", {}},
        {"enable:-0", {}},        {"enable:-", {}},       {"Enable:8303", {}},
        {"ENABLE", {}},           {" enable", {}},        {"enable ", {}},
        {"enable:99999999999999999999", {}},              {"enable:8303x", {}},
        {"restore", {}},          {"ping", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalProxy::enablePort(c.command), c.port) << c.command;
}

TEST(LocalProxyTest, EnableActionRoundTripsEveryRequestablePort) {
    for (std::int64_t p = LocalProxy::ports.lower; p <= LocalProxy::ports.upper; ++p)
        EXPECT_EQ(LocalProxy::enablePort(LocalProxy::enableAction(p)), p);
    // Building the text does no range check: 1 is formatted although it lies outside the
    // requestable range.
    EXPECT_EQ(LocalProxy::enableAction(1), "enable:1");
}

TEST(LocalProxyTest, OwnedPortsAreTheRangePlusOneExtra) {
    const auto& owned = LocalProxy::ownedPorts();
    // Ten ports from 8303 to 8312, plus 54392.
    EXPECT_EQ(owned.size(), 11u);
    EXPECT_TRUE(owned.count(54392));
    EXPECT_FALSE(LocalProxy::ports.contains(54392));
    for (std::int64_t p = 8303; p <= 8312; ++p) EXPECT_TRUE(owned.count(p));
}

TEST(LocalProxyTest, PointsAtLocalCoreOnlyForLoopbackAndAnOwnedPort) {
    struct Case {
        const char* host;
        const char* port;
        bool ours;
    };
    const Case cases[] = {
        {"127.0.0.1", "8303", true},   {"127.0.0.1", "54392", true},
        {"127.0.0.1", "08312", true},  // as the settings' text gives it, leading zeros and all
        {"127.0.0.1", "8313", false},  {"127.0.0.1", "", false},
        {"127.0.0.1", "8303x", false}, {"127.0.0.1", "-8303", false},
        {"127.0.0.2", "8303", false},  {"localhost", "8303", false},
        {" 127.0.0.1", "8303", false}, {"", "8303", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalProxy::pointsAtLocalCore(c.host, c.port), c.ours) << c.host << ':' << c.port;
}

}  // namespace
