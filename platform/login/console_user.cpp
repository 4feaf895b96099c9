#include "platform/login/console_user.h"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace platform {

LogindConsoleUser::LogindConsoleUser(std::shared_ptr<fs::FileWatchGroup> watches)
    : seat_("/run/systemd/seats/seat0", std::move(watches)) {}

uid_t LogindConsoleUser::uid() const {
    std::lock_guard lock(mutex_);
    // Watched before it is read, so a change made while reading shows at the next question.
    if (!seat_.changed()) return user_;
    char* session = nullptr;
    uid_t user = 0;
    int r = sd_seat_get_active("seat0", &session, &user);
    std::free(session);
    user_ = r < 0 ? 0 : user;
    return user_;
}

}  // namespace platform
