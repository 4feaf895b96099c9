#include "platform/codesign/code_signing.h"

#include <optional>
#include <string>

#include "platform/codesign/errors.h"

namespace platform::codesign {
namespace {

class ProcGuestCode final : public GuestCode {
  public:
    ProcGuestCode(pid_t pid, std::shared_ptr<VerifiedSignatures> verified)
        : process_(std::make_shared<const RunningProcess>(pid)), verified_(std::move(verified)) {}

    void checkValidity(const Requirement& requirement) const override { check(requirement, true); }

    bool checkValidityIfVerified(const Requirement& requirement) const override {
        return check(requirement, false);
    }

  private:
    // False only when the code needs verifying and `mayVerify` is not given.
    bool check(const Requirement& requirement, bool mayVerify) const {
        const struct stat running = process_->executableStatus();
        std::optional<bool> met = verified_->meets(running, requirement);
        if (met) {
            // Verified as it is now: only its path is left to check, and while the file's
            // status stays what it was at the last full check, that path is still the one.
            if (!(checked_ && sameState(*checked_, running) &&
                  stillUnchangedOnDisk(*process_, lookedUp_, running))) {
                checked_.reset();
                lookedUp_ = checkUnchangedOnDisk(*process_, running);
                checked_ = running;
            }
        } else {
            // Not verified as it is now (new to us, exec'd since, or changed): open what the
            // process runs and verify that very file.
            checked_.reset();
            if (!mayVerify) {
                // What needs no hash still refuses at once.
                (void)checkUnchangedOnDisk(*process_, running);
                return false;
            }
            Code code = Code::ofProcess(process_);
            code.checkUnchangedOnDisk();
            met = requirement.satisfiedBy(verified_->verify(code));
        }
        if (!*met)
            throw CodeSignError(CodeSignError::Kind::requirementNotMet,
                                "code does not meet the requirement");
        return true;
    }

    std::shared_ptr<const RunningProcess> process_;
    std::shared_ptr<VerifiedSignatures> verified_;
    // The status of the file at the last full check of its path, and the path then looked up.
    mutable std::optional<struct stat> checked_;
    mutable std::string lookedUp_;
};

}  // namespace

ProcCodeSigning::ProcCodeSigning(std::size_t remembered)
    : verified_(std::make_shared<VerifiedSignatures>(remembered)) {}

std::unique_ptr<GuestCode> ProcCodeSigning::guestCode(pid_t pid) const {
    return std::make_unique<ProcGuestCode>(pid, verified_);
}

}  // namespace platform::codesign
