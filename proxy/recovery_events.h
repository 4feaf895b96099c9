#pragma once

#include <filesystem>
#include <string>

// What recovery did on its own that an administrator must hear of. proxy/ has no log: the
// service layer is told and logs it. Called on whichever thread did it; must not throw.
class RecoveryEvents {
  public:
    virtual ~RecoveryEvents() = default;
    // A journal that could not be trusted or read was moved to `aside`; nothing is restored
    // from it. `why` in English.
    virtual void journalSetAside(const std::filesystem::path& journal,
                                 const std::filesystem::path& aside,
                                 const std::string& why) noexcept = 0;
    // The store was missing and a complete write of it, which had lost only its name in a
    // crash, was put back from `temporary`.
    virtual void storeRecovered(const std::filesystem::path& store,
                                const std::filesystem::path& temporary) noexcept = 0;
};
