#pragma once

#include <string_view>

#include "platform/codesign/signature_block.h"

namespace platform::codesign {

// True exactly when `signature` is a valid Ed25519 signature (RFC 8032, with S below the group
// order) of `message` by `key`.
bool verifyEd25519(const PublicKey& key, std::string_view message, const Signature& signature);

}  // namespace platform::codesign
