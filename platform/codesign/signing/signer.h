#pragma once

#include <filesystem>
#include <string_view>

#include "platform/codesign/requirement.h"

namespace platform::codesign {

// Signs the executable (or the main executable of the bundle) at `path` in place with an
// Ed25519 private key in PEM form, replacing an earlier signature. The file is replaced
// atomically and keeps its owner, group and mode. Returns what the new signature vouches for.
// Throws CodeSignError (noCode, badKey, invalidSignature for a damaged earlier signature or an
// invalid identifier) or std::system_error.
SigningInfo sign(const std::filesystem::path& path, std::string_view privateKeyPem,
                 std::string_view identifier);

}  // namespace platform::codesign
