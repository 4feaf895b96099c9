#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "platform/codesign/code_signing.h"
#include "platform/codesign/errors.h"

namespace platform::codesign::testing {

// Code signing without processes: each pid stands for the signing info set for it; a pid with
// none names no process. Counts the lookups, so a test can see when code was consulted at all.
class FakeCodeSigning final : public CodeSigning {
  public:
    std::map<pid_t, SigningInfo> processes;
    mutable std::atomic<int> lookups{0};

    std::unique_ptr<GuestCode> guestCode(pid_t pid) const override {
        ++lookups;
        auto found = processes.find(pid);
        if (found == processes.end())
            throw CodeSignError(CodeSignError::Kind::noCode, "no process");
        return std::make_unique<Guest>(found->second);
    }

  private:
    class Guest final : public GuestCode {
      public:
        explicit Guest(SigningInfo info) : info_(std::move(info)) {}
        void checkValidity(const Requirement& requirement) const override {
            if (!requirement.satisfiedBy(info_))
                throw CodeSignError(CodeSignError::Kind::requirementNotMet, "not met");
        }

      private:
        SigningInfo info_;
    };
};

}  // namespace platform::codesign::testing
