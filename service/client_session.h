#pragma once

#include <sys/types.h>

#include "service/proxy_helper_protocol.h"

class Helper;

// What one accepted connection exports: its peer's IDs, fixed when the connection was
// accepted, and the way to the helper's operations queue.
class ClientSession final : public ProxyHelperProtocol {
  public:
    // The helper must outlive every request this session submits.
    ClientSession(Helper& helper, pid_t pid, uid_t uid) : helper_(helper), pid_(pid), uid_(uid) {}

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }

    // Submits the command to the operations queue and returns at once; the reply comes from
    // there, exactly once.
    void request(std::string command, Reply reply) override;

  private:
    Helper& helper_;
    const pid_t pid_;
    const uid_t uid_;
};
