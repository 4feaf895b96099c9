#pragma once

#include <memory>

#include "platform/log/log.h"
#include "proxy/recovery_events.h"

// Tells the journal what recovery did on its own: a journal set aside (error, the catalog says
// what to do with the file) and a store put back from its complete temporary (warning).
class RecoveryLog final : public RecoveryEvents {
  public:
    explicit RecoveryLog(std::shared_ptr<platform::log::Log> log) : log_(std::move(log)) {}
    void journalSetAside(const std::filesystem::path& journal, const std::filesystem::path& aside,
                         const std::string& why) noexcept override;
    void storeRecovered(const std::filesystem::path& store,
                        const std::filesystem::path& temporary) noexcept override;

  private:
    std::shared_ptr<platform::log::Log> log_;
};
