#include "platform/login/console_user.h"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace platform {

uid_t LogindConsoleUser::uid() const {
    char* session = nullptr;
    uid_t user = 0;
    int r = sd_seat_get_active("seat0", &session, &user);
    std::free(session);
    return r < 0 ? 0 : user;
}

}  // namespace platform
