#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "platform/fs/file_watch.h"

namespace platform {

// Who sits at the console. An interface so that trust decisions can be tested with a fake.
class ConsoleUser {
  public:
    virtual ~ConsoleUser() = default;
    // User ID of the active session on seat0; 0 when nobody is logged in or logind is absent.
    virtual uid_t uid() const = 0;
};

// Asks systemd-logind (through the file it keeps for seat0 under /run/systemd/seats), and asks
// again only when the kernel reports that file changed: an unchanged answer costs one system
// call, shared with the other watches of `watches` when given. Safe to use from several threads.
class LogindConsoleUser final : public ConsoleUser {
  public:
    explicit LogindConsoleUser(std::shared_ptr<fs::FileWatchGroup> watches = nullptr);
    uid_t uid() const override;

  private:
    mutable std::mutex mutex_;
    mutable fs::FileWatch seat_;
    mutable uid_t user_ = 0;
};

}  // namespace platform
