/*
 * Client side of a line-based JSON exchange over a Unix stream socket. The constructor connects at
 * once, and each request then writes one line and blocks until one line comes back. Replies carry
 * no identifier and are matched to requests by order alone, so requests on one connection must not
 * overlap. Every NoReplyError leaves the descriptor closed, and later requests fail immediately
 * instead of reconnecting.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/fs/fd.h"
#include "platform/ipc/service.h"
#include "platform/ipc/socket_address.h"

namespace platform::ipc {

namespace {
// Replies are short messages; a longer line is not a reply of this service.
constexpr std::size_t maxReplyBytes = 64 * 1024;
}  // namespace

struct ServiceConnection::State {
    UniqueFd fd;
    ExportedInterface interface;
    std::string pending;  // bytes read past the last reply
};

ServiceConnection::ServiceConnection(const std::filesystem::path& path, ExportedInterface interface)
    : state_(std::make_unique<State>()) {
    state_->interface = std::move(interface);
    sockaddr_un address{};
    try {
        address = socketAddress(path);
    } catch (const std::system_error& error) {
        throw NoReplyError(NoReplyError::Kind::unreachable,
                           std::string("cannot reach the helper: ") + error.what());
    }
    state_->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state_->fd || ::connect(state_->fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                 sizeof address) != 0)
        throw NoReplyError(
            NoReplyError::Kind::unreachable,
            "cannot reach the helper at " + path.string() + ": " + std::strerror(errno));
}

ServiceConnection::~ServiceConnection() = default;

// Returns nullopt when the reply is JSON null, or the reply's text when it is a string; any other
// answer throws.
std::optional<std::string> ServiceConnection::request(std::string_view command) {
    if (!state_->fd)
        throw NoReplyError(NoReplyError::Kind::closed, "the connection to the helper is closed");
    const nlohmann::json message = {{"interface", state_->interface.name},
                                    {"selector", state_->interface.selector},
                                    {"command", std::string(command)}};
    // A command that is not UTF-8 still goes out (with replacement characters) and gets the
    // helper's own answer.
    const std::string line =
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL turns a vanished peer into an error return here instead of a SIGPIPE that
        // would end the process.
        const ssize_t n =
            ::send(state_->fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Part of the line may already be out, so another request on this stream would run
            // into the unfinished one.
            state_->fd.reset();
            throw NoReplyError(NoReplyError::Kind::closed, "the helper closed the connection");
        }
        sent += static_cast<std::size_t>(n);
    }

    std::size_t end;
    while ((end = state_->pending.find('\n')) == std::string::npos) {
        // Checked before each read, so pending can reach 65536 + 4096 = 69632 bytes before the
        // loop gives up.
        if (state_->pending.size() > maxReplyBytes) break;
        char buffer[4096];
        const ssize_t n = ::recv(state_->fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        state_->pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
        state_->fd.reset();
        throw NoReplyError(NoReplyError::Kind::closed,
                           "the helper closed the connection without a reply");
    }
    // With exceptions off, malformed JSON yields a discarded value, which fails is_object() below
    // and ends as notAReply.
    const nlohmann::json reply =
        nlohmann::json::parse(state_->pending.substr(0, end), nullptr, false);
    // Drops the newline too: for {"reply":null} end is 14 and 15 bytes go, leaving later bytes for
    // the next request.
    state_->pending.erase(0, end + 1);
    if (reply.is_object() && reply.contains("reply")) {
        const auto& value = reply["reply"];
        if (value.is_null()) return std::nullopt;
        if (value.is_string()) return value.get<std::string>();
    }
    state_->fd.reset();
    throw NoReplyError(NoReplyError::Kind::notAReply,
                       "the helper answered with something that is not a reply");
}

}  // namespace platform::ipc
