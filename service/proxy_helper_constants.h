#pragma once

namespace ProxyHelperConstants {

inline constexpr const char* service = "com.marrowlink.mac.network-helper";
// Configuration: the requirement a client's signature must meet, installed by the administrator.
inline constexpr const char* installedRequirement = "/etc/marrowlink/helper-client.requirement";
// State kept across restarts (0700): the recovery journals.
inline constexpr const char* stateDirectory = "/var/lib/marrowlink";

}  // namespace ProxyHelperConstants
