#pragma once

namespace ProxyHelperConstants {

inline constexpr const char* service = "com.marrowlink.mac.network-helper";
inline constexpr const char* installedRequirement =
    "/Library/Application Support/Marrowlink/helper-client.requirement";

}  // namespace ProxyHelperConstants
