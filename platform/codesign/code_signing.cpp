#include "platform/codesign/code_signing.h"

#include "platform/codesign/errors.h"

namespace platform::codesign {
namespace {

class ProcGuestCode final : public GuestCode {
  public:
    ProcGuestCode(Code code, std::shared_ptr<VerifiedSignatures> verified)
        : code_(std::move(code)), verified_(std::move(verified)) {}

    void checkValidity(const Requirement& requirement) const override {
        code_.checkUnchangedOnDisk();
        if (!requirement.satisfiedBy(verified_->verify(code_)))
            throw CodeSignError(CodeSignError::Kind::requirementNotMet,
                                "code does not meet the requirement");
    }

  private:
    Code code_;
    std::shared_ptr<VerifiedSignatures> verified_;
};

}  // namespace

ProcCodeSigning::ProcCodeSigning(std::size_t remembered)
    : verified_(std::make_shared<VerifiedSignatures>(remembered)) {}

std::unique_ptr<GuestCode> ProcCodeSigning::guestCode(pid_t pid) const {
    return std::make_unique<ProcGuestCode>(Code::ofProcess(pid), verified_);
}

}  // namespace platform::codesign
