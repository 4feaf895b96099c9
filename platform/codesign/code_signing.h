#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "platform/codesign/code.h"
#include "platform/codesign/requirement.h"

namespace platform::codesign {

// The code that a running process executes.
class GuestCode {
  public:
    virtual ~GuestCode() = default;
    // Returns only when the code is validly signed, is still the file the process was started
    // from, and meets `requirement`; otherwise throws CodeSignError.
    virtual void checkValidity(const Requirement& requirement) const = 0;
};

// The system's code signing, as trust decisions use it.
class CodeSigning {
  public:
    virtual ~CodeSigning() = default;
    // Throws CodeSignError(noCode) when `pid` names no running process.
    virtual std::unique_ptr<GuestCode> guestCode(pid_t pid) const = 0;
};

// Through /proc/<pid>/exe, reusing the signature verification of unchanged executables.
class ProcCodeSigning final : public CodeSigning {
  public:
    explicit ProcCodeSigning(std::size_t remembered = 64);
    std::unique_ptr<GuestCode> guestCode(pid_t pid) const override;

  private:
    std::shared_ptr<VerifiedSignatures> verified_;
};

}  // namespace platform::codesign
