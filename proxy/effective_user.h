#pragma once

#include <sys/types.h>
#include <unistd.h>

// Who the process acts as, behind an interface so that the refusal to run without root can be
// tested while the tests themselves run as root.
class EffectiveUser {
  public:
    virtual ~EffectiveUser() = default;
    virtual uid_t id() const = 0;
};

class ProcessEffectiveUser final : public EffectiveUser {
  public:
    uid_t id() const override { return ::geteuid(); }
};
