#include "platform/desktop/bus_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/fs/fd.h"

namespace platform::desktop {
namespace {

namespace stdfs = std::filesystem;

UniqueFd boundSocket(const stdfs::path& path, bool listening) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    return fd;
}

// Only a socket at the path itself that takes a connection counts as a bus; a link to one, a
// file of another kind, a socket nobody listens on and nothing at all do not.
TEST(BusProbeTest, OnlyAListeningSocketAtThePathItselfAnswers) {
    std::string pattern = (stdfs::temp_directory_path() / "bus-probe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const stdfs::path dir = pattern;
    const auto live = boundSocket(dir / "live", true);
    const auto deaf = boundSocket(dir / "deaf", false);
    { std::ofstream(dir / "plain") << ""; }
    stdfs::create_symlink(dir / "live", dir / "link");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    const struct {
        const char* name;
        bool answers;
    } cases[] = {{"live", true},  {"deaf", false}, {"plain", false},
                 {"link", false}, {"fifo", false}, {"missing", false}};
    for (const auto& c : cases)
        EXPECT_EQ(busAnswers(dir / c.name), c.answers) << c.name;
    stdfs::remove_all(dir);
}

}  // namespace
}  // namespace platform::desktop
