#include "service/client_session.h"

#include <exception>

#include "service/helper.h"

void ClientSession::request(std::string command, Reply reply) {
    const bool ping = command == "ping";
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
    // A ping changes nothing and waits for nothing but its trust decision: when the operations
    // queue is idle it is served at once on this thread, still as a task of that queue, which
    // saves handing it to the queue's thread and back.
    if (ping && helper_.queue().runHereIfIdle(task)) return;
    helper_.queue().async(std::move(task));
}
