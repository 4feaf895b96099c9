// A file system that never answers a read: one regular file, "kioslaverc", whose every read
// waits for ever (opened for direct I/O, so each read is a request the kernel waits on without
// letting even SIGKILL end it). Speaks the kernel's FUSE protocol on /dev/fuse itself.
//
// With --hang-writes FILE it answers reads and never answers a write instead: one regular file,
// "user" (dconf's database), holding FILE's bytes, and any file may be created, but every write
// to one waits for ever; so a dconf service that saves the database there is stuck for good.
//
// Usage: hanging-fuse MOUNTPOINT [--allow-other] [--hang-writes FILE]
//   Mounts at MOUNTPOINT, prints "ready" on standard output once mounted, and serves until
//   killed. Only processes with the mounter's IDs may enter it (in an unprivileged user
//   namespace: its owner outside), or with --allow-other (as root) everyone.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kFileNode = 2;
constexpr const char* kFileName = "kioslaverc";
constexpr const char* kDatabaseName = "user";

void reply(int fd, std::uint64_t unique, int error, const void* body, std::size_t size) {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    std::vector<char> out(sizeof header + size);
    std::memcpy(out.data(), &header, sizeof header);
    if (size) std::memcpy(out.data() + sizeof header, body, size);
    // A request interrupted meanwhile is answered with ENOENT by the kernel; nothing to do.
    [[maybe_unused]] auto n = ::write(fd, out.data(), out.size());
}

fuse_attr attributes(std::uint64_t node, std::uint64_t size = 64) {
    fuse_attr a{};
    a.ino = node;
    a.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a.size = node == FUSE_ROOT_ID ? 0 : size;
    a.blksize = 4096;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    bool allowOther = false, usage = argc < 2;
    std::optional<std::string> database;  // --hang-writes: what "user" holds
    for (int i = 2; i < argc && !usage; ++i) {
        const std::string arg = argv[i];
        if (arg == "--allow-other") {
            allowOther = true;
        } else if (arg == "--hang-writes" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            database = std::string(std::istreambuf_iterator<char>(in), {});
            usage = !in.good() && !in.eof();
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT [--allow-other] [--hang-writes FILE]\n",
                     argv[0]);
        return 64;
    }
    // --hang-writes: the database is node kFileNode; created files follow, by name.
    const std::uint64_t fileSize = database ? database->size() : 64;
    const char* fileName = database ? kDatabaseName : kFileName;
    std::map<std::string, std::uint64_t> created;
    const auto sizeOf = [&](std::uint64_t node) { return node == kFileNode ? fileSize : 0; };
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("/dev/fuse");
        return 1;
    }
    const std::string options =
        "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
        ",group_id=" + std::to_string(::getgid()) + (allowOther ? ",allow_other" : "");
    if (::mount("hanging", argv[1], "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        std::perror("mount");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return n < 0 ? 1 : 0;
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                std::memcpy(&init, body, std::min(sizeof init, n - sizeof in));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = init.max_readahead;
                out.max_write = 1 << 16;
                out.max_background = 16;
                out.congestion_threshold = 12;
                reply(fd, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                std::uint64_t node = 0;
                if (in.nodeid == FUSE_ROOT_ID && std::strcmp(body, fileName) == 0)
                    node = kFileNode;
                else if (auto it = created.find(body);
                         in.nodeid == FUSE_ROOT_ID && database && it != created.end())
                    node = it->second;
                if (!node) {
                    reply(fd, in.unique, ENOENT, nullptr, 0);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = node;
                out.attr = attributes(node, sizeOf(node));
                reply(fd, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR:
            case FUSE_SETATTR: {
                fuse_attr_out out{};
                out.attr = attributes(in.nodeid, sizeOf(in.nodeid));
                reply(fd, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out{};
                // The database is read through the page cache (dconf maps it).
                out.open_flags = database ? 0 : FOPEN_DIRECT_IO;
                reply(fd, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_CREATE: {
                if (!database || in.nodeid != FUSE_ROOT_ID) {
                    reply(fd, in.unique, EACCES, nullptr, 0);
                    break;
                }
                const std::string name = body + sizeof(fuse_create_in);
                const std::uint64_t node = kFileNode + 1 + created.size();
                created[name] = node;
                struct {
                    fuse_entry_out entry;
                    fuse_open_out open;
                } out{};
                out.entry.nodeid = node;
                out.entry.attr = attributes(node, 0);
                reply(fd, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_READ: {
                if (!database) break;  // never answered: the reader waits for as long as we live
                fuse_read_in read{};
                std::memcpy(&read, body, std::min(sizeof read, n - sizeof in));
                const std::string& bytes = in.nodeid == kFileNode ? *database : std::string();
                const std::size_t from = std::min<std::size_t>(read.offset, bytes.size());
                const std::size_t count = std::min<std::size_t>(read.size, bytes.size() - from);
                reply(fd, in.unique, 0, bytes.data() + from, count);
                break;
            }
            case FUSE_WRITE:      // never answered (--hang-writes; without it nothing is created)
            case FUSE_INTERRUPT:  // nor is the kernel's plea to give up on it
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
                break;
            case FUSE_FLUSH:
            case FUSE_RELEASE:
                reply(fd, in.unique, 0, nullptr, 0);
                break;
            default:
                reply(fd, in.unique, ENOSYS, nullptr, 0);
        }
    }
}
