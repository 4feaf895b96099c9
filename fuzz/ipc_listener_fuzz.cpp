// The IPC listener fed raw bytes by an accepted client: it ends every connection on its own once
// the client stops writing, answers at most one reply per line and none from a line that is not
// JSON on, and every reply is a well-formed reply object.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "platform/fs/fd.h"
#include "platform/ipc/service.h"

namespace ipc = platform::ipc;

namespace {

// Accepts everyone; the command "fail:<text>" is answered with <text>, anything else with
// success, as the helper's own object answers from another thread at times.
class Delegate final : public ipc::ListenerDelegate {
  public:
    bool shouldAcceptNewConnection(ipc::NewConnection& connection) override {
        connection.setExportedInterface({"MarrowlinkProxyHelperProtocol", "request:withReply:"});
        connection.setExportedObject([](std::string command, ipc::Reply reply) {
            if (command.starts_with("fail:")) return reply(command.substr(5));
            reply(std::nullopt);
        });
        connection.resume();
        return true;
    }
};

struct Service {
    Service() {
        char tmpl[] = "/tmp/marrowlink-ipc-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
        dir = tmpl;
        listener = std::make_unique<ipc::Listener>(dir / "helper.sock", delegate);
        listener->resume();
    }
    ~Service() {
        listener.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
    Delegate delegate;
    std::unique_ptr<ipc::Listener> listener;
};

platform::UniqueFd connectTo(const std::filesystem::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    FUZZ_CHECK(fd.get() >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    FUZZ_CHECK(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service service;
    platform::UniqueFd client = connectTo(service.listener->path());

    // Writes and reads interleaved, so that a client that does not read cannot stall the test.
    std::size_t sent = 0;
    std::string received;
    bool wroteAll = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // the listener must end it
        if (!wroteAll && sent == size) {
            ::shutdown(client.get(), SHUT_WR);
            wroteAll = true;
        }
        pollfd p{client.get(), static_cast<short>(POLLIN | (wroteAll ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(client.get(), data + sent, std::min<std::size_t>(size - sent, 4096),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) wroteAll = true;  // closed on us
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t n = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // A line holding a NUL is no JSON, so it and all after it go unanswered.
    std::string_view input = fuzzText(data, size);
    input = input.substr(0, std::min(input.size(), input.find('\0')));
    const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
    std::size_t replies = 0;
    for (std::size_t start = 0; start < received.size();) {
        std::size_t end = received.find('\n', start);
        FUZZ_CHECK(end != std::string::npos);  // replies are whole lines
        auto reply = nlohmann::json::parse(received.substr(start, end - start), nullptr, false);
        FUZZ_CHECK(reply.is_object() && reply.size() == 1 && reply.contains("reply"));
        FUZZ_CHECK(reply["reply"].is_null() || reply["reply"].is_string());
        ++replies;
        start = end + 1;
    }
    FUZZ_CHECK(replies <= lines);
    return 0;
}
