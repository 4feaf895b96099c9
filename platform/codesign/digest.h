#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::codesign {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);

// SHA-256 of the first `length` bytes of an open file, read with pread so the file offset is
// left alone. Throws std::system_error on a read error or a file shorter than `length`.
Digest sha256(int fd, std::uint64_t length);

// Lower-case hex, 64 digits.
std::string hex(const Digest& digest);

}  // namespace platform::codesign
