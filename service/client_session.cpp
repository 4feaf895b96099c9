#include "service/client_session.h"

#include <exception>

#include "service/helper.h"

namespace {

// What the client is told of `work`: nothing when it succeeds, its failure's text otherwise.
template <typename Work>
std::optional<std::string> outcome(const Work& work) {
    try {
        work();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
    return std::nullopt;
}

}  // namespace

void ClientSession::request(std::string command, Reply reply) {
    // A ping changes nothing: when the operations queue is idle and the decision needs no hash,
    // it is served at once on this thread, still as a task of that queue, which saves handing
    // it to the queue's thread and back.
    if (command == "ping") {
        bool answered = false;
        helper_.queue().runHereIfIdle([&] {
            bool done = false;
            std::optional<std::string> error =
                outcome([&] { done = helper_.pingWithoutVerifying(*peer_); });
            if (!done && !error) return;
            answered = true;
            reply(std::move(error));
        });
        if (answered) return;
    }
    // The task holds copies, not the session: a connection may close while its request waits.
    helper_.queue().async([&helper = helper_, peer = peer_, command = std::move(command),
                           reply = std::move(reply)] { helper.request(command, peer, reply); });
}
