#pragma once

#include <string>

namespace platform {

// A random (version 4) UUID from the system's random source, canonical upper-case text.
std::string randomUUID();

}  // namespace platform
