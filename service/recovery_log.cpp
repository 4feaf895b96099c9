#include "service/recovery_log.h"

namespace ids = platform::log::ids;
using platform::log::Priority;

void RecoveryLog::journalSetAside(const std::filesystem::path& journal,
                                  const std::filesystem::path& aside,
                                  const std::string& why) noexcept {
    try {
        log_->write(
            {ids::journalSetAside,
             Priority::error,
             "set aside the recovery journal " + journal.string() + " as " + aside.string() +
                 ", which is not restored from: " + why,
             {{"JOURNAL", journal.string()}, {"SET_ASIDE_AS", aside.string()}, {"ERROR", why}}});
    } catch (...) {
        // Logging never fails the recovery.
    }
}

void RecoveryLog::storeRecovered(const std::filesystem::path& store,
                                 const std::filesystem::path& temporary) noexcept {
    try {
        log_->write({ids::storeRecovered,
                     Priority::warning,
                     "put the network services store " + store.string() +
                         " back from its complete temporary " + temporary.string() +
                         ", whose name a crash had lost",
                     {{"STORE", store.string()}, {"TEMPORARY", temporary.string()}}});
    } catch (...) {
        // Logging never fails the recovery.
    }
}
