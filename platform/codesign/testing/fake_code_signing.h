#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "platform/codesign/code_signing.h"
#include "platform/codesign/errors.h"

namespace platform::codesign::testing {

// Code signing without processes: each pid stands for the signing info set for it (what the
// process runs now); a pid with none names no process. A guest holds the process it was made
// for, as the real one does: after restart() of its pid it is another process, which the guest
// never judges. Counts the lookups, so a test can see when code was consulted at all. Not safe
// for concurrent use.
class FakeCodeSigning final : public CodeSigning {
  public:
    std::map<pid_t, SigningInfo> processes;
    mutable std::atomic<int> lookups{0};

    // The process with `pid` exits and another one, running `info`, gets its pid.
    void restart(pid_t pid, SigningInfo info) {
        processes[pid] = std::move(info);
        ++incarnations_[pid];
    }

    std::unique_ptr<GuestCode> guestCode(pid_t pid) const override {
        ++lookups;
        if (processes.find(pid) == processes.end())
            throw CodeSignError(CodeSignError::Kind::noCode, "no process");
        return std::make_unique<Guest>(*this, pid, incarnation(pid));
    }

  private:
    int incarnation(pid_t pid) const {
        auto found = incarnations_.find(pid);
        return found == incarnations_.end() ? 0 : found->second;
    }

    class Guest final : public GuestCode {
      public:
        Guest(const FakeCodeSigning& signing, pid_t pid, int incarnation)
            : signing_(signing), pid_(pid), incarnation_(incarnation) {}
        void checkValidity(const Requirement& requirement) const override {
            auto found = signing_.processes.find(pid_);
            if (found == signing_.processes.end() || signing_.incarnation(pid_) != incarnation_)
                throw CodeSignError(CodeSignError::Kind::changedOnDisk, "process exited");
            if (!requirement.satisfiedBy(found->second))
                throw CodeSignError(CodeSignError::Kind::requirementNotMet, "not met");
        }

      private:
        const FakeCodeSigning& signing_;
        pid_t pid_;
        int incarnation_;
    };

    std::map<pid_t, int> incarnations_;
};

}  // namespace platform::codesign::testing
