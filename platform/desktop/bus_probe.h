#pragma once

#include <filesystem>

namespace platform::desktop {

// Whether something answers at `socket` now: a Unix socket there (the last component itself,
// never a link) that takes a connection at once. Asked as root of a path in a directory the user
// owns: no link is followed, nothing is read or written, and it never waits (a listener whose
// queue is full does not count). Any failure answers false.
bool busAnswers(const std::filesystem::path& socket) noexcept;

}  // namespace platform::desktop
