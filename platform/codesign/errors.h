#pragma once

#include <stdexcept>
#include <string>

namespace platform::codesign {

// Every failure of code signing: missing code, a bad signature, a requirement that does not
// compile or is not met. `kind` says which; the message is a short English diagnosis.
class CodeSignError : public std::runtime_error {
  public:
    enum class Kind {
        noCode,             // the path or process names no readable executable
        notSigned,          // no signature block at the end of the code
        invalidSignature,   // malformed block, or the signature does not verify
        changedOnDisk,      // a running process's executable was replaced or deleted
        badRequirement,     // requirement text that does not compile
        requirementNotMet,  // validly signed code that the requirement rejects
        badKey,             // a signing key that is not an Ed25519 private key
    };

    CodeSignError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

}  // namespace platform::codesign
