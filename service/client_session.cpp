#include "service/client_session.h"

#include <exception>

#include "service/helper.h"

void ClientSession::request(std::string command, Reply reply) {
    // The task holds copies, not the session: a connection may close while its request waits.
    platform::dispatch::Task task = [&helper = helper_, peer = peer_, command = std::move(command),
                                     reply = std::move(reply)] {
        std::optional<std::string> error;
        try {
            helper.perform(command, peer);
        } catch (const std::exception& failure) {
            error = failure.what();
        } catch (...) {
            error = "unknown error";
        }
        reply(std::move(error));
    };
    helper_.queue().async(std::move(task));
}
