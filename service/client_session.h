#pragma once

#include <sys/types.h>

#include <memory>

#include "service/client_trust.h"
#include "service/proxy_helper_protocol.h"

class Helper;

// What one accepted connection exports: its peer, with the IDs fixed when the connection was
// accepted, and the way to the helper's operations queue.
class ClientSession final : public ProxyHelperProtocol {
  public:
    // The helper must outlive every request this session submits.
    ClientSession(Helper& helper, std::shared_ptr<ClientTrust::Client> peer)
        : helper_(helper), peer_(std::move(peer)) {}
    ClientSession(Helper& helper, pid_t pid, uid_t uid)
        : ClientSession(helper, std::make_shared<ClientTrust::Client>(pid, uid)) {}

    pid_t pid() const { return peer_->pid(); }
    uid_t uid() const { return peer_->uid(); }

    // Submits the command to the operations queue and returns at once; the reply comes from
    // there, exactly once. A ping that finds the queue idle, and whose decision needs no
    // hash, runs as its task on the calling thread and is answered before this returns.
    void request(std::string command, Reply reply) override;

  private:
    Helper& helper_;
    const std::shared_ptr<ClientTrust::Client> peer_;
};
