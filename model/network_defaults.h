#pragma once

#include <cstdint>
#include <string_view>

namespace NetworkDefaults {

// The loopback port the proxy core listens on unless the client picks another; the helper's port
// rules build on it.
inline constexpr std::int64_t localProxyPort = 8303;

// The HTTP user agent the client sends: a current desktop Safari, so that the client's requests
// look like any browser's.
inline constexpr std::string_view userAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

}  // namespace NetworkDefaults
