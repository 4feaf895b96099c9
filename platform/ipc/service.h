#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The helper's local service: a Unix stream socket speaking newline-delimited JSON, one request
// object per line and one reply object per request:
//   {"interface":"<name>","selector":"<selector>","command":"<text>"}
//   {"reply":null}  or  {"reply":"<error text>"}
namespace platform::ipc {

inline constexpr const char* defaultServicePath = "/run/com.marrowlink.mac.network-helper.sock";

// The answer to one request: no value for success, otherwise the error's text. The listener's
// replies may be called from any thread; the first call counts and later ones are ignored. A
// reply is written to the client by the call itself when it can be without waiting.
using Reply = std::function<void(std::optional<std::string> error)>;

// The one operation an exported object offers. It is called on the listener's thread and must
// return at once; the reply may come later.
using RequestHandler = std::function<void(std::string command, Reply reply)>;

// What a request line must name to reach the exported object.
struct ExportedInterface {
    std::string name;
    std::string selector;
};

// A connection just accepted, as offered to the delegate. The peer's IDs were read from the
// kernel when it was accepted, before anything was read from it.
class NewConnection {
  public:
    NewConnection(pid_t pid, uid_t uid) : pid_(pid), uid_(uid) {}

    pid_t processIdentifier() const { return pid_; }
    uid_t effectiveUserIdentifier() const { return uid_; }

    void setExportedInterface(ExportedInterface interface) { interface_ = std::move(interface); }
    void setExportedObject(RequestHandler object) { object_ = std::move(object); }
    // Lets requests through. A connection the delegate accepts without an exported interface
    // and object, or without resuming it, is closed like a refused one.
    void resume() { resumed_ = true; }

    const std::optional<ExportedInterface>& exportedInterface() const { return interface_; }
    const RequestHandler& exportedObject() const { return object_; }
    bool resumed() const { return resumed_; }

  private:
    pid_t pid_;
    uid_t uid_;
    std::optional<ExportedInterface> interface_;
    RequestHandler object_;
    bool resumed_ = false;
};

class ListenerDelegate {
  public:
    virtual ~ListenerDelegate() = default;
    // Runs for each new connection on one of the listener's decision threads, several at once
    // for different connections, never on the thread that serves the others: a slow decision
    // keeps only its own connection waiting, unread and unanswered. False refuses it: the
    // connection is closed, nothing read from it and nothing written to it. A throw counts as
    // false.
    virtual bool shouldAcceptNewConnection(NewConnection& connection) = 0;
    // Asked first, on the thread that serves every connection, right after the peer's user ID
    // is read and before the connection counts against any limit: false closes it at once,
    // unread and unanswered, as a refusal does. For users that could never be served, so that
    // their connections take no slot; it must answer at once (no hashing, no waiting on
    // another process).
    virtual bool mayConnect(uid_t /*uid*/) noexcept { return true; }
};

struct ListenerLimits {
    // Open connections, those waiting for their decision included; one past this is closed as
    // soon as it is accepted.
    std::size_t maxConnections = 64;
    // The same per user ID, so that no one user, however trusted, takes every slot.
    std::size_t maxConnectionsPerUser = 32;
    // A request line (without its line feed) longer than this ends the connection.
    std::size_t maxLineBytes = 64 * 1024;
    // Per connection: requests taken but not yet answered and written. At the bound, reading
    // from that connection pauses until replies drain.
    std::size_t maxUnansweredRequests = 16;
    // Per connection: reply bytes waiting for a slow reader. Past it, reading pauses.
    std::size_t maxOutputBytes = 64 * 1024;
    // Trust decisions under way at once, each on a thread of its own; further new connections
    // wait, unread, for a free one.
    std::size_t maxDecisionsInFlight = 4;
};

// Serves the service on one thread of its own: a poll loop over non-blocking sockets, so no
// client, however slow or silent, holds up another.
class Listener {
  public:
    // Takes the listening socket that systemd passed for `path` when there is one; otherwise
    // binds `path` itself with mode 0666, replacing an existing socket file only when nobody
    // answers on it. Throws std::system_error (EADDRINUSE when a live service holds the path).
    // Nothing is accepted before resume().
    Listener(std::filesystem::path path, ListenerDelegate& delegate, ListenerLimits limits = {});
    // Stops the loop, waits for the decisions under way, and closes every connection, those
    // still waiting for a decision included; replies that arrive later are dropped. A path this
    // listener bound is removed.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void resume();
    const std::filesystem::path& path() const;

  private:
    class Loop;
    std::unique_ptr<Loop> loop_;
};

// The service gave no reply: it could not be reached, refused the connection or closed it.
class NoReplyError : public std::runtime_error {
  public:
    enum class Kind {
        unreachable,  // nothing accepted the connection
        closed,       // the connection was closed before the reply came
        notAReply,    // what came back is not a reply of this service
    };
    NoReplyError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// The client side: one connection, requests answered in turn.
class ServiceConnection {
  public:
    // Throws NoReplyError when nothing accepts connections at `path`.
    explicit ServiceConnection(const std::filesystem::path& path,
                               ExportedInterface interface = {"MarrowlinkProxyHelperProtocol",
                                                              "request:withReply:"});
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Sends one command and waits for its reply: no value for success, or the error text.
    // Throws NoReplyError when the connection is refused, closed or answers with no reply.
    std::optional<std::string> request(std::string_view command);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::ipc
