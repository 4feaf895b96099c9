#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/ipc/service.h"
#include "platform/ipc/socket_address.h"
#include "platform/text/json.h"

namespace platform::ipc {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Wakes the loop from any thread. Shared with outstanding replies so that a reply arriving
// after the listener is gone still writes to a valid descriptor.
class Waker {
  public:
    Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!fd_) throwErrno("eventfd");
    }
    int fd() const { return fd_.get(); }
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
    }
    void drain() const {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
    }

  private:
    UniqueFd fd_;
};

std::string encodeReply(const std::optional<std::string>& error) {
    if (!error) return "{\"reply\":null}\n";
    const nlohmann::json reply = {{"reply", *error}};
    // Error texts may carry bytes from paths that are not UTF-8; they must not stop the reply.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The part of a connection that replies reach from other threads. A reply is written to the
// socket by whoever gives it, so an answered request costs no round through the loop; the loop
// is woken only when it has something to do: watch for writing, read again, or close.
struct Outbox {
    std::mutex mutex;
    int fd = -1;  // the connection's socket while not closed
    bool closed = false;
    bool failed = false;              // writing failed: the loop ends the connection
    std::uint64_t firstSequence = 0;  // sequence number of answers.front()
    std::deque<std::optional<std::optional<std::string>>> answers;  // in request order
    std::string output;  // encoded replies the socket has not taken yet
    // What the loop last saw, so a reply knows whether the loop must look again.
    bool inputEnded = false;
    bool loopWantsRoom = false;  // reading paused until replies drain
    bool loopWatchesOutput = false;
    bool wakePending = false;

    bool hasRoom(const ListenerLimits& limits) const {
        return answers.size() < limits.maxUnansweredRequests &&
               output.size() < limits.maxOutputBytes;
    }
    bool drained() const { return answers.empty() && output.empty(); }

    // Moves the replies that are next in order into the output and writes what the socket takes
    // without waiting. True when any reply moved.
    bool flush() {
        bool moved = false;
        while (!answers.empty() && answers.front()) {
            output += encodeReply(*answers.front());
            answers.pop_front();
            ++firstSequence;
            moved = true;
        }
        while (!output.empty() && !failed) {
            // MSG_NOSIGNAL: a client that left before its reply costs a dropped reply, not the
            // process.
            const ssize_t n = ::send(fd, output.data(), output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) failed = true;
                if (errno != EINTR) break;
                continue;
            }
            output.erase(0, static_cast<std::size_t>(n));
        }
        return moved;
    }

    // After a reply given off the loop's thread: whether the loop must look at this connection.
    bool loopMustLook(const ListenerLimits& limits) {
        const bool must = failed || (!output.empty() && !loopWatchesOutput) ||
                          (loopWantsRoom && hasRoom(limits)) || (inputEnded && drained());
        if (!must || wakePending) return false;
        wakePending = true;
        return true;
    }
};

struct Connection {
    UniqueFd fd;
    uid_t peerUid = 0;
    // The process that connected, as the kernel reported it at accept: the one the delegate
    // judged, and the only one whose bytes are taken as requests.
    pid_t peerPid = 0;
    ExportedInterface interface;
    RequestHandler object;
    std::shared_ptr<Outbox> box = std::make_shared<Outbox>();
    std::uint64_t nextSequence = 0;
    std::string input;
    bool inputEnded = false;
    bool failed = false;
};

// A connection accepted but not yet decided on: nothing is read from it or written to it.
struct Pending {
    Pending(UniqueFd socket, const ucred& peer)
        : fd(std::move(socket)), offered(peer.pid, peer.uid) {}
    UniqueFd fd;
    NewConnection offered;
    bool accepted = false;
};

// Runs the delegate's decisions on threads of their own, at most `maxThreads` at once, so a
// slow decision holds up only its own connection. Threads start as decisions need them and
// stay, waiting without waking, until the listener ends.
class Decisions {
  public:
    Decisions(ListenerDelegate& delegate, std::size_t maxThreads, std::shared_ptr<Waker> waker)
        : delegate_(delegate),
          maxThreads_(std::max<std::size_t>(maxThreads, 1)),
          waker_(std::move(waker)) {}

    // Waits for the decisions under way; those not started and those not collected are
    // dropped with their connections.
    ~Decisions() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }
    Decisions(const Decisions&) = delete;
    Decisions& operator=(const Decisions&) = delete;

    // Throws when no thread can be had for it; the connection is then dropped.
    void submit(std::unique_ptr<Pending> pending) {
        std::lock_guard lock(mutex_);
        if (waiting_.size() + 1 > idle_ && threads_.size() < maxThreads_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (...) {
                if (threads_.empty()) throw;  // nobody would ever decide it
            }
        }
        waiting_.push_back(std::move(pending));
        wake_.notify_one();
    }

    std::vector<std::unique_ptr<Pending>> takeDecided() {
        std::lock_guard lock(mutex_);
        return std::exchange(decided_, {});
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            --idle_;
            if (stopping_) return;
            std::unique_ptr<Pending> pending = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            try {
                pending->accepted = delegate_.shouldAcceptNewConnection(pending->offered);
            } catch (...) {
                pending->accepted = false;
            }
            lock.lock();
            if (stopping_) return;
            decided_.push_back(std::move(pending));
            waker_->wake();
        }
    }

    ListenerDelegate& delegate_;
    const std::size_t maxThreads_;
    std::shared_ptr<Waker> waker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Pending>> waiting_;
    std::vector<std::unique_ptr<Pending>> decided_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Has the kernel stamp every message with the credentials of the process that sent it.
// Accepted sockets inherit this, and bytes sent before the accept are stamped regardless, so no
// byte of any connection arrives without its sender. Together with the peer's process ID this
// stops a trusted process from lending its connection to another (a child that kept the socket
// across the parent's exec of the signed client, say): trust is decided for the process that
// connected, so only that process may speak on the connection.
void passCredentials(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        throwErrno("setsockopt SO_PASSCRED");
}

// True when the message came from `peer` with nothing but its credentials attached. Descriptors
// a client passes are closed at once.
bool sentBy(msghdr& message, pid_t peer) {
    bool fromPeer = false;
    bool clean = (message.msg_flags & MSG_CTRUNC) == 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred sender{};
            std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
            fromPeer = sender.pid == peer;
        } else {
            clean = false;
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int passed = -1;
                    std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                    ::close(passed);
                }
            }
        }
    }
    return fromPeer && clean;
}

// Binds `path` as a fresh listening socket, taking the place of a dead service's socket file.
UniqueFd bindPath(const std::filesystem::path& path) {
    const sockaddr_un address = socketAddress(path);
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            throw std::system_error(EEXIST, std::generic_category(),
                                    "not a socket: " + path.string());
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!probe) throwErrno("socket");
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0)
            throw std::system_error(EADDRINUSE, std::generic_category(),
                                    "service already answers at " + path.string());
        if (errno != ECONNREFUSED) throwErrno("connect " + path.string());
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("unlink " + path.string());
    } else if (errno != ENOENT) {
        throwErrno("lstat " + path.string());
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throwErrno("socket");
    passCredentials(fd.get());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throwErrno("bind " + path.string());
    // Any local user may connect; the delegate decides whom to serve.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw std::system_error(error, std::generic_category(), "listen " + path.string());
    }
    return fd;
}

// The listening socket systemd passed for `path`, if any. The passed descriptors are claimed
// once (the environment is cleared), so no second listener can take the same socket.
UniqueFd activatedSocket(const std::filesystem::path& path) {
    const int count = ::sd_listen_fds(1);
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        if (::sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) > 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) throwErrno("fcntl");
            passCredentials(fd);
            return UniqueFd(fd);
        }
    }
    return UniqueFd();
}

}  // namespace

class Listener::Loop {
  public:
    Loop(std::filesystem::path path, ListenerDelegate& delegate, ListenerLimits limits)
        : path_(std::move(path)),
          delegate_(delegate),
          limits_(limits),
          decisions_(std::make_unique<Decisions>(delegate, limits.maxDecisionsInFlight, waker_)) {
        listenFd_ = activatedSocket(path_);
        if (!listenFd_) {
            listenFd_ = bindPath(path_);
            struct stat bound {};
            if (::stat(path_.c_str(), &bound) == 0) boundInode_ = {bound.st_dev, bound.st_ino};
        }
    }

    ~Loop() {
        stopping_ = true;
        waker_->wake();
        if (thread_.joinable()) thread_.join();
        decisions_.reset();
        for (auto& connection : connections_)
            close(connection);
        // Remove only the socket file this listener made, not one a successor bound since.
        struct stat current {};
        if (boundInode_ && ::stat(path_.c_str(), &current) == 0 &&
            std::pair(current.st_dev, current.st_ino) == *boundInode_)
            ::unlink(path_.c_str());
    }

    void resume() {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    void run() {
        std::vector<pollfd> fds;
        while (!stopping_) {
            fds.clear();
            fds.push_back({waker_->fd(), POLLIN, 0});
            const bool acceptPaused = std::chrono::steady_clock::now() < acceptResumesAt_;
            fds.push_back({listenFd_.get(), static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
            bool ready = false;  // a connection can go on without waiting
            for (auto& connection : connections_)
                fds.push_back({connection.fd.get(), watch(connection, ready), 0});

            if (::poll(fds.data(), fds.size(),
                       ready          ? 0
                       : acceptPaused ? 100
                                      : -1) < 0 &&
                errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stopping_) return;
            if (fds[0].revents & POLLIN) {
                waker_->drain();
                if (deciding_ > 0) takeDecided();
            }
            if (fds[1].revents & POLLIN) {
                try {
                    acceptAll();
                } catch (...) {
                    // The connection being set up is dropped with its descriptor.
                }
            }

            // Connections decided just now have no entry in `fds` and are served from the next
            // round.
            std::size_t index = 2;
            for (auto it = connections_.begin(); it != connections_.end();) {
                const short revents =
                    index < fds.size() && fds[index].fd == it->fd.get() ? fds[index].revents : 0;
                ++index;
                try {
                    serve(*it, revents);
                } catch (...) {
                    // Whatever one connection runs into (memory, say) ends that connection,
                    // never the loop that serves everyone else.
                    it->failed = true;
                }
                if (it->failed || finished(*it)) {
                    close(*it);
                    release(it->peerUid);
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // What to wait for on this connection; sets `ready` when it need not wait at all. Also
    // tells repliers on other threads what the loop is now waiting for.
    short watch(Connection& connection, bool& ready) {
        Outbox& box = *connection.box;
        std::lock_guard lock(box.mutex);
        const bool room = box.hasRoom(limits_);
        const bool lineBuffered = connection.input.find('\n') != std::string::npos;
        box.wakePending = false;
        box.loopWantsRoom = !room && !connection.inputEnded;
        box.loopWatchesOutput = !box.output.empty();
        short wanted = 0;
        if (!connection.inputEnded && room && !lineBuffered) wanted |= POLLIN;
        if (!box.output.empty()) wanted |= POLLOUT;
        // Room came back (a reply from another thread) while a request is buffered already, or
        // the connection is done.
        if ((room && lineBuffered) || box.failed || (connection.inputEnded && box.drained()))
            ready = true;
        return wanted;
    }

    bool hasRoom(Connection& connection) {
        std::lock_guard lock(connection.box->mutex);
        return connection.box->hasRoom(limits_);
    }

    bool finished(Connection& connection) {
        std::lock_guard lock(connection.box->mutex);
        return connection.inputEnded && connection.box->drained();
    }

    // Takes a bounded batch, so that clients connecting without pause cannot keep the loop
    // from serving the others (or from taking decided connections); the rest wait in the
    // backlog for the next round.
    void acceptAll() {
        for (std::size_t taken = 0; taken < kAcceptBatch; ++taken) {
            UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    // Out of descriptors: the pending connection stays queued; try again soon
                    // rather than spin on a listener that stays readable.
                    acceptResumesAt_ =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                return;
            }
            ucred peer{};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                length != sizeof peer)
                continue;
            // Users that could never be served are turned away before they count, so that no
            // number of their connections crowds out a user who can be.
            if (!delegate_.mayConnect(peer.uid)) continue;
            // Connections waiting for their decision count as open.
            std::size_t& ofUser = perUser_[peer.uid];
            if (ofUser >= limits_.maxConnectionsPerUser ||
                connections_.size() + deciding_ >= limits_.maxConnections) {
                if (ofUser == 0) perUser_.erase(peer.uid);
                continue;
            }
            ++ofUser;
            try {
                decisions_->submit(std::make_unique<Pending>(std::move(fd), peer));
            } catch (...) {
                release(peer.uid);
                throw;
            }
            ++deciding_;
        }
    }

    void release(uid_t uid) {
        auto it = perUser_.find(uid);
        if (it != perUser_.end() && --it->second == 0) perUser_.erase(it);
    }

    // Serves the connections whose decision came; closes the others unread and unanswered.
    void takeDecided() {
        for (auto& pending : decisions_->takeDecided()) {
            --deciding_;
            const NewConnection& offered = pending->offered;
            if (!pending->accepted || !offered.resumed() || !offered.exportedInterface() ||
                !offered.exportedObject()) {
                release(offered.effectiveUserIdentifier());
                continue;
            }
            Connection& connection = connections_.emplace_back();
            connection.fd = std::move(pending->fd);
            connection.peerUid = offered.effectiveUserIdentifier();
            connection.peerPid = offered.processIdentifier();
            connection.interface = *offered.exportedInterface();
            connection.object = offered.exportedObject();
            connection.box->fd = connection.fd.get();
        }
    }

    void serve(Connection& connection, short revents) {
        if (revents & (POLLERR | POLLNVAL)) {
            connection.failed = true;
            return;
        }
        if (revents & POLLHUP) {
            // The peer is gone in both directions. What it sent before leaving is still taken
            // (within the usual limits), but its replies could never be delivered.
            while (!connection.failed && !connection.inputEnded && hasRoom(connection) &&
                   readInput(connection))
                takeRequests(connection);
            connection.failed = true;
            return;
        }
        if (revents & POLLIN) readInput(connection);
        // Taking requests and moving replies out each make room for the other, so go on
        // until neither can.
        for (;;) {
            const bool took = takeRequests(connection);
            bool moved = false;
            {
                std::lock_guard lock(connection.box->mutex);
                moved = connection.box->flush();
                if (connection.box->failed) connection.failed = true;
            }
            if (connection.failed || (!took && !moved)) return;
        }
    }

    // False when nothing could be read just now.
    bool readInput(Connection& connection) {
        char buffer[16 * 1024];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
        iovec chunk{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &chunk;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The kernel never joins bytes of different senders in one read.
        const ssize_t n = ::recvmsg(connection.fd.get(), &message, MSG_CMSG_CLOEXEC);
        if (n > 0) {
            if (!sentBy(message, connection.peerPid)) {
                connection.failed = true;
                return false;
            }
            connection.input.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // The client has said all it will say; an unfinished last line is dropped. What was
            // asked before still gets its replies.
            connection.inputEnded = true;
            connection.input.clear();
            std::lock_guard lock(connection.box->mutex);
            connection.box->inputEnded = true;
        } else {
            if (errno != EAGAIN && errno != EINTR) connection.failed = true;
            return false;
        }
        return true;
    }

    // True when any request was taken.
    bool takeRequests(Connection& connection) {
        bool took = false;
        while (!connection.failed && hasRoom(connection)) {
            const std::size_t end = connection.input.find('\n');
            if (end == std::string::npos) {
                if (connection.input.size() > limits_.maxLineBytes) connection.failed = true;
                break;
            }
            if (end > limits_.maxLineBytes) {
                connection.failed = true;
                break;
            }
            const std::string line = connection.input.substr(0, end);
            connection.input.erase(0, end + 1);
            dispatch(connection, line);
            took = true;
        }
        return took;
    }

    // Hands one request line to the exported object, or fails the connection when the line is
    // not a request this interface can decode.
    void dispatch(Connection& connection, const std::string& line) {
        nlohmann::json request;
        try {
            request = platform::parseJson(line);
        } catch (const std::exception&) {
            connection.failed = true;
            return;
        }
        const auto text = [&](const char* key) -> const std::string* {
            auto it = request.find(key);
            return it != request.end() && it->is_string() ? it->get_ptr<const std::string*>()
                                                          : nullptr;
        };
        if (request.is_discarded() || !request.is_object()) {
            connection.failed = true;
            return;
        }
        const std::string* interface = text("interface");
        const std::string* selector = text("selector");
        const std::string* command = text("command");
        if (!command || !interface || *interface != connection.interface.name || !selector ||
            *selector != connection.interface.selector) {
            connection.failed = true;
            return;
        }

        const std::uint64_t sequence = connection.nextSequence++;
        {
            std::lock_guard lock(connection.box->mutex);
            connection.box->answers.emplace_back();
        }
        auto once = std::make_shared<std::atomic<bool>>(false);
        Reply reply = [box = connection.box, waker = waker_, once, sequence, limits = limits_,
                       loop = std::this_thread::get_id()](std::optional<std::string> error) {
            if (once->exchange(true)) return;
            {
                std::lock_guard lock(box->mutex);
                if (box->closed) return;
                box->answers[sequence - box->firstSequence] = std::move(error);
                // On the loop's own thread the loop sends it when this round is done.
                if (std::this_thread::get_id() == loop) return;
                box->flush();
                if (!box->loopMustLook(limits)) return;
            }
            waker->wake();
        };
        try {
            connection.object(*command, reply);
        } catch (const std::exception& error) {
            reply(std::string(error.what()));
        } catch (...) {
            reply(std::string("request failed"));
        }
    }

    void close(Connection& connection) {
        {
            std::lock_guard lock(connection.box->mutex);
            connection.box->closed = true;
            connection.box->fd = -1;
            connection.box->answers.clear();
            connection.box->output.clear();
        }
        connection.fd.reset();
    }

    static constexpr std::size_t kAcceptBatch = 64;

    std::filesystem::path path_;
    ListenerDelegate& delegate_;
    ListenerLimits limits_;
    UniqueFd listenFd_;
    std::optional<std::pair<dev_t, ino_t>> boundInode_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    std::unique_ptr<Decisions> decisions_;
    std::list<Connection> connections_;  // touched only by the loop thread once resumed
    std::size_t deciding_ = 0;           // connections submitted and not yet taken back
    // Open and deciding connections per user ID; users with none have no entry.
    std::unordered_map<uid_t, std::size_t> perUser_;
    std::chrono::steady_clock::time_point acceptResumesAt_{};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

Listener::Listener(std::filesystem::path path, ListenerDelegate& delegate, ListenerLimits limits)
    : loop_(std::make_unique<Loop>(std::move(path), delegate, limits)) {}

Listener::~Listener() = default;

void Listener::resume() {
    loop_->resume();
}

const std::filesystem::path& Listener::path() const {
    return loop_->path();
}

}  // namespace platform::ipc
