#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "platform/codesign/code.h"
#include "platform/codesign/requirement.h"

namespace platform::codesign {

// The code that a running process executes. The process is held from the moment this is made,
// so every check asks that same process what it runs at the time of the check: a process that
// has exec'd another file since is judged by that file, and one that has exited fails, even
// when another process has its pid by then.
class GuestCode {
  public:
    virtual ~GuestCode() = default;
    // Returns only when the code the process runs now is validly signed, is still the file the
    // process was started from, and meets `requirement`; otherwise throws CodeSignError
    // (changedOnDisk once the process has exited). Not safe for concurrent use.
    virtual void checkValidity(const Requirement& requirement) const = 0;
    // The same without reading the file to verify its signature: false, having decided nothing,
    // when the code the process runs now has no remembered verification, so that only
    // checkValidity() can tell (a process that has exited, or whose file was deleted or
    // replaced, still throws). For callers that must not wait for a hash.
    virtual bool checkValidityIfVerified(const Requirement& requirement) const {
        checkValidity(requirement);
        return true;
    }
};

// The system's code signing, as trust decisions use it.
class CodeSigning {
  public:
    virtual ~CodeSigning() = default;
    // Throws CodeSignError(noCode) when `pid` names no running process.
    virtual std::unique_ptr<GuestCode> guestCode(pid_t pid) const = 0;
};

// Through /proc/<pid>/exe, reusing the signature verification of unchanged executables: a check
// of a process whose executable is unchanged since it was verified costs three system calls
// (its status through the held /proc/<pid>, and the look-up of its path) and reads no file.
class ProcCodeSigning final : public CodeSigning {
  public:
    explicit ProcCodeSigning(std::size_t remembered = 64);
    std::unique_ptr<GuestCode> guestCode(pid_t pid) const override;

  private:
    std::shared_ptr<VerifiedSignatures> verified_;
};

}  // namespace platform::codesign
