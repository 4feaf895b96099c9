// The power-cut harness's disk: records every block write and flush a file system makes, and
// rebuilds from that record the disks a power cut could leave.
//
// powercut serve IMAGE MOUNTPOINT LOG
//   Mounts a FUSE file system at MOUNTPOINT with two files: "disk", whose bytes are IMAGE's
//   (changed in place), and "marker". A loop device over "disk" turns the file system's writes
//   into WRITE requests and its flushes into FSYNC; both go to LOG in the order they arrive, a
//   flush only once every write before it has been answered (one request at a time). A write to
//   "marker" puts its text into LOG as a marker. Prints "ready" once mounted; serves until the
//   mount goes or it is killed.
// powercut states LOG SEED EXTRA
//   Prints the crash states of LOG, one a line: "ID KIND PREFIX [INDEX[/SECTORMASK]]...". The
//   state holds the first PREFIX writes and then the listed ones (a mask keeps only those
//   512-byte sectors of a write: a torn write). KIND is "flush" (everything up to a flush),
//   "marker:TEXT" (the flush before a marker: what had to be durable when it was written),
//   "end", "subset" or "torn" (some of the writes since the last flush). Every flush point and
//   marker, and EXTRA of the others sampled with SEED.
// powercut build BASE LOG OUT PREFIX [INDEX[/SECTORMASK]]...
//   Writes the state's disk to OUT: BASE (its holes kept) with those writes applied.
// powercut summary LOG
//   Prints "writes N flushes N markers N bytes N".
// powercut tree-hash DIR...
//   A hash of each directory's tree: names, types, owners, modes, link counts, contents.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fuse.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

FileDescriptor openOrFail(const std::string& path, int flags, mode_t mode = 0600) {
    FileDescriptor f(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (f.fd < 0) fail("open " + path);
    return f;
}

void writeAll(int fd, const void* data, std::size_t size, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    while (size) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write " + path);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void pwriteAll(int fd, const char* p, std::size_t size, off_t offset, const std::string& path) {
    while (size) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write " + path);
        p += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
}

// --- the record -----------------------------------------------------------------------------

enum : std::uint32_t { kWrite = 1, kFlush = 2, kMarker = 3 };

struct RecordHeader {
    std::uint32_t type;
    std::uint32_t size;  // bytes of data that follow
    std::uint64_t offset;
};

struct Record {
    std::uint32_t type;
    std::uint64_t offset;
    std::string_view data;
};

// The record, mapped: a state is rebuilt from it for every crash state.
class Log {
  public:
    explicit Log(const std::string& path) {
        FileDescriptor f = openOrFail(path, O_RDONLY);
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) fail("stat " + path);
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_) {
            void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, f.fd, 0);
            if (m == MAP_FAILED) fail("mmap " + path);
            map_ = static_cast<const char*>(m);
        }
        std::size_t at = 0;
        while (at < size_) {
            RecordHeader h{};
            if (size_ - at < sizeof h) throw std::runtime_error(path + ": truncated record");
            std::memcpy(&h, map_ + at, sizeof h);
            at += sizeof h;
            if (size_ - at < h.size) throw std::runtime_error(path + ": truncated record");
            records_.push_back({h.type, h.offset, std::string_view(map_ + at, h.size)});
            at += h.size;
        }
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log() {
        if (map_) ::munmap(const_cast<char*>(map_), size_);
    }
    const std::vector<Record>& records() const { return records_; }

  private:
    const char* map_ = nullptr;
    std::size_t size_ = 0;
    std::vector<Record> records_;
};

// --- serve ----------------------------------------------------------------------------------

constexpr std::uint64_t kDiskNode = 2;
constexpr std::uint64_t kMarkerNode = 3;

class Server {
  public:
    Server(const std::string& image, const std::string& log)
        : imagePath_(image),
          logPath_(log),
          image_(openOrFail(image, O_RDWR)),
          log_(openOrFail(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND)) {
        struct stat st {};
        if (::fstat(image_.fd, &st) != 0) fail("stat " + image);
        size_ = static_cast<std::uint64_t>(st.st_size);
    }

    int serve(const std::string& mountpoint) {
        FileDescriptor fuse = openOrFail("/dev/fuse", O_RDWR);
        const std::string options =
            "fd=" + std::to_string(fuse.fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("powercut", mountpoint.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0)
            fail("mount " + mountpoint);
        std::printf("ready\n");
        std::fflush(stdout);
        std::vector<char> buffer(kMaxWrite + 4096 * 2);
        for (;;) {
            ssize_t n = ::read(fuse.fd, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            if (n < 0 && errno == ENODEV) return 0;  // unmounted
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
                if (n < 0) fail("read /dev/fuse");
                return 0;
            }
            fuse_in_header in{};
            std::memcpy(&in, buffer.data(), sizeof in);
            handle(fuse.fd, in, buffer.data() + sizeof in, static_cast<std::size_t>(n) - sizeof in);
        }
    }

  private:
    static constexpr std::uint32_t kMaxWrite = 1 << 20;

    void record(std::uint32_t type, std::uint64_t offset, const char* data, std::size_t size) {
        RecordHeader h{type, static_cast<std::uint32_t>(size), offset};
        std::string out(reinterpret_cast<const char*>(&h), sizeof h);
        out.append(data, size);
        writeAll(log_.fd, out.data(), out.size(), logPath_);
    }

    static void reply(int fd, std::uint64_t unique, int error, const void* body, std::size_t size) {
        fuse_out_header header{};
        header.len = static_cast<std::uint32_t>(sizeof header + size);
        header.error = -error;
        header.unique = unique;
        std::vector<char> out(sizeof header + size);
        std::memcpy(out.data(), &header, sizeof header);
        if (size) std::memcpy(out.data() + sizeof header, body, size);
        [[maybe_unused]] auto n = ::write(fd, out.data(), out.size());
    }

    fuse_attr attributes(std::uint64_t node) const {
        fuse_attr a{};
        a.ino = node;
        a.nlink = node == FUSE_ROOT_ID ? 2 : 1;
        a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0600);
        a.size = node == kDiskNode ? size_ : 0;
        a.blocks = (a.size + 511) / 512;
        a.blksize = 4096;
        return a;
    }

    void handle(int fd, const fuse_in_header& in, const char* body, std::size_t size) {
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                std::memcpy(&init, body, std::min(sizeof init, size));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = init.max_readahead;
                // Large writes arrive whole, so a torn write is one the disk tore.
                out.flags = init.flags & FUSE_MAX_PAGES;
                out.max_pages = kMaxWrite / 4096;
                out.max_write = kMaxWrite;
                out.max_background = 16;
                out.congestion_threshold = 12;
                reply(fd, in.unique, 0, &out, sizeof out);
                return;
            }
            case FUSE_LOOKUP: {
                const std::string name(body);
                std::uint64_t node = name == "disk"     ? kDiskNode
                                     : name == "marker" ? kMarkerNode
                                                        : 0;
                if (in.nodeid != FUSE_ROOT_ID || !node)
                    return reply(fd, in.unique, ENOENT, nullptr, 0);
                fuse_entry_out out{};
                out.nodeid = node;
                out.attr = attributes(node);
                return reply(fd, in.unique, 0, &out, sizeof out);
            }
            case FUSE_GETATTR:
            case FUSE_SETATTR: {
                fuse_attr_out out{};
                out.attr = attributes(in.nodeid);
                return reply(fd, in.unique, 0, &out, sizeof out);
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                // No page cache: every write of the loop device is a request, in its order.
                out.open_flags = in.opcode == FUSE_OPEN ? FOPEN_DIRECT_IO : 0;
                return reply(fd, in.unique, 0, &out, sizeof out);
            }
            case FUSE_READ: {
                fuse_read_in r{};
                std::memcpy(&r, body, std::min(sizeof r, size));
                if (in.nodeid != kDiskNode || r.offset >= size_)
                    return reply(fd, in.unique, 0, nullptr, 0);
                std::vector<char> data(std::min<std::uint64_t>(r.size, size_ - r.offset));
                ssize_t n =
                    ::pread(image_.fd, data.data(), data.size(), static_cast<off_t>(r.offset));
                if (n < 0) return reply(fd, in.unique, EIO, nullptr, 0);
                return reply(fd, in.unique, 0, data.data(), static_cast<std::size_t>(n));
            }
            case FUSE_WRITE: {
                fuse_write_in w{};
                std::memcpy(&w, body, std::min(sizeof w, size));
                const char* data = body + sizeof w;
                if (size < sizeof w + w.size) return reply(fd, in.unique, EIO, nullptr, 0);
                if (in.nodeid == kMarkerNode) {
                    std::string text(data, w.size);
                    while (!text.empty() && text.back() == '\n')
                        text.pop_back();
                    record(kMarker, 0, text.data(), text.size());
                } else {
                    if (w.offset + w.size > size_) return reply(fd, in.unique, ENOSPC, nullptr, 0);
                    pwriteAll(image_.fd, data, w.size, static_cast<off_t>(w.offset), imagePath_);
                    record(kWrite, w.offset, data, w.size);
                }
                fuse_write_out out{};
                out.size = w.size;
                return reply(fd, in.unique, 0, &out, sizeof out);
            }
            case FUSE_FALLOCATE: {
                // A discard: the loop device punches a hole. Recorded as the zeros it reads as.
                fuse_fallocate_in f{};
                std::memcpy(&f, body, std::min(sizeof f, size));
                if (!(f.mode & FALLOC_FL_PUNCH_HOLE) || f.offset + f.length > size_)
                    return reply(fd, in.unique, EOPNOTSUPP, nullptr, 0);
                std::string zeros(f.length, '\0');
                pwriteAll(image_.fd, zeros.data(), zeros.size(), static_cast<off_t>(f.offset),
                          imagePath_);
                record(kWrite, f.offset, zeros.data(), zeros.size());
                return reply(fd, in.unique, 0, nullptr, 0);
            }
            case FUSE_FSYNC:
                if (in.nodeid == kDiskNode) record(kFlush, 0, nullptr, 0);
                return reply(fd, in.unique, 0, nullptr, 0);
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.bsize = 4096;
                out.st.frsize = 4096;
                out.st.namelen = 255;
                return reply(fd, in.unique, 0, &out, sizeof out);
            }
            case FUSE_FLUSH:
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
                return reply(fd, in.unique, 0, nullptr, 0);
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                return;
            default:
                return reply(fd, in.unique, ENOSYS, nullptr, 0);
        }
    }

    std::string imagePath_, logPath_;
    FileDescriptor image_, log_;
    std::uint64_t size_ = 0;
};

// --- states ---------------------------------------------------------------------------------

struct Extra {
    std::size_t index;
    std::uint64_t sectors;  // 0: the whole write
};

struct State {
    std::string kind;
    std::size_t prefix;
    std::vector<Extra> extras;
};

std::string describe(const State& s) {
    std::string line = s.kind + " " + std::to_string(s.prefix);
    for (const Extra& e : s.extras) {
        line += " " + std::to_string(e.index);
        if (e.sectors) {
            char mask[24];
            std::snprintf(mask, sizeof mask, "/%llx", static_cast<unsigned long long>(e.sectors));
            line += mask;
        }
    }
    return line;
}

int states(const std::string& logPath, unsigned seed, std::size_t extra) {
    const Log log(logPath);
    const std::vector<Record>& records = log.records();
    std::vector<std::size_t> writeSectors;  // per write, its 512-byte sectors
    std::vector<std::size_t> flushAt;       // writes before each flush
    std::vector<State> kept, candidates;
    std::set<std::size_t> flushPrefixes;
    std::size_t lastFlush = 0;
    for (const Record& r : records) {
        if (r.type == kWrite) writeSectors.push_back((r.data.size() + 511) / 512);
        if (r.type == kFlush) {
            flushAt.push_back(writeSectors.size());
            lastFlush = writeSectors.size();
        }
        if (r.type == kMarker) kept.push_back({"marker:" + std::string(r.data), lastFlush, {}});
    }
    for (std::size_t p : flushAt)
        if (flushPrefixes.insert(p).second) kept.push_back({"flush", p, {}});
    if (!flushPrefixes.count(writeSectors.size())) kept.push_back({"end", writeSectors.size(), {}});

    std::mt19937_64 random(seed);
    std::vector<std::size_t> bounds(flushPrefixes.begin(), flushPrefixes.end());
    if (bounds.empty() || bounds.front() != 0) bounds.insert(bounds.begin(), 0);
    bounds.push_back(writeSectors.size());
    // A file system that flushes after nearly every write has few epochs worth sampling: each
    // of those is drawn from more often, so that every file system gets about `extra` of them.
    std::size_t epochs = 0;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b)
        if (bounds[b + 1] - bounds[b] >= 2) ++epochs;
    const std::size_t subsetRounds = std::max<std::size_t>(4, epochs ? 2 * extra / epochs : 0);
    const std::size_t tornRounds = std::max<std::size_t>(3, epochs ? extra / epochs : 0);
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::size_t from = bounds[b], to = bounds[b + 1];
        if (to - from < 2) continue;  // one write: either state is a flush point's or the next
        for (std::size_t round = 0; round < subsetRounds; ++round) {
            State s{"subset", from, {}};
            for (std::size_t i = from; i < to; ++i)
                if (random() & 1) s.extras.push_back({i, 0});
            if (!s.extras.empty() && s.extras.size() < to - from) candidates.push_back(s);
        }
        for (std::size_t round = 0; round < tornRounds; ++round) {
            // Some writes kept, and one of them torn at sectors.
            std::vector<std::size_t> multi;
            for (std::size_t i = from; i < to; ++i)
                if (writeSectors[i] > 1) multi.push_back(i);
            if (multi.empty()) break;
            const std::size_t torn = multi[random() % multi.size()];
            const std::size_t sectors = std::min<std::size_t>(writeSectors[torn], 64);
            std::uint64_t mask = 0;
            while (mask == 0 || mask == (sectors == 64 ? ~0ULL : (1ULL << sectors) - 1))
                mask = random() & (sectors == 64 ? ~0ULL : (1ULL << sectors) - 1);
            State s{"torn", from, {}};
            for (std::size_t i = from; i < to; ++i) {
                if (i == torn)
                    s.extras.push_back({i, mask});
                else if (random() & 1)
                    s.extras.push_back({i, 0});
            }
            candidates.push_back(s);
        }
    }
    std::set<std::string> seen;
    std::erase_if(candidates, [&](const State& s) { return !seen.insert(describe(s)).second; });
    std::shuffle(candidates.begin(), candidates.end(), random);
    if (candidates.size() > extra) candidates.resize(extra);
    // In the record's order, so that the printed list reads as the workload ran.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const State& a, const State& b) { return a.prefix < b.prefix; });
    kept.insert(kept.end(), candidates.begin(), candidates.end());
    std::size_t id = 0;
    for (const State& s : kept)
        std::printf("%zu %s\n", id++, describe(s).c_str());
    return 0;
}

// A sparse copy: xfs wants a few hundred MiB of which little is used.
void copySparse(const std::string& from, const std::string& to) {
    FileDescriptor in = openOrFail(from, O_RDONLY);
    FileDescriptor out = openOrFail(to, O_WRONLY | O_CREAT | O_TRUNC);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) fail("stat " + from);
    if (::ftruncate(out.fd, st.st_size) != 0) fail("truncate " + to);
    off_t at = 0;
    while (at < st.st_size) {
        off_t data = ::lseek(in.fd, at, SEEK_DATA);
        if (data < 0) break;  // ENXIO: only a hole is left
        off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
        if (hole < 0) fail("seek " + from);
        off_t src = data, dst = data;
        while (src < hole) {
            ssize_t n = ::copy_file_range(in.fd, &src, out.fd, &dst,
                                          static_cast<std::size_t>(hole - src), 0);
            if (n <= 0) fail("copy " + from);
        }
        at = hole;
    }
}

int build(const std::string& base, const std::string& logPath, const std::string& out,
          std::size_t prefix, const std::vector<Extra>& extras) {
    const Log log(logPath);
    std::vector<const Record*> writes;
    for (const Record& r : log.records())
        if (r.type == kWrite) writes.push_back(&r);
    if (prefix > writes.size()) throw std::runtime_error("no such state");
    copySparse(base, out);
    FileDescriptor f = openOrFail(out, O_WRONLY);
    for (std::size_t i = 0; i < prefix; ++i)
        pwriteAll(f.fd, writes[i]->data.data(), writes[i]->data.size(),
                  static_cast<off_t>(writes[i]->offset), out);
    for (const Extra& e : extras) {
        if (e.index >= writes.size()) throw std::runtime_error("no such write");
        const Record& w = *writes[e.index];
        for (std::size_t s = 0; s * 512 < w.data.size(); ++s) {
            if (e.sectors && (s >= 64 || !(e.sectors >> s & 1))) continue;
            const std::size_t n = std::min<std::size_t>(512, w.data.size() - s * 512);
            pwriteAll(f.fd, w.data.data() + s * 512, n, static_cast<off_t>(w.offset + s * 512),
                      out);
        }
    }
    return 0;
}

int summary(const std::string& logPath) {
    std::size_t writes = 0, flushes = 0, markers = 0, bytes = 0;
    const Log log(logPath);
    for (const Record& r : log.records()) {
        writes += r.type == kWrite;
        flushes += r.type == kFlush;
        markers += r.type == kMarker;
        if (r.type == kWrite) bytes += r.data.size();
    }
    std::printf("writes %zu flushes %zu markers %zu bytes %zu\n", writes, flushes, markers, bytes);
    return 0;
}

// FNV-1a, 64 bits: enough to tell crash states' files apart.
struct Hash {
    std::uint64_t h = 1469598103934665603ULL;
    void add(const void* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ULL;
    }
    void add(const std::string& s) { add(s.data(), s.size() + 1); }
};

void hashTree(Hash& hash, const std::filesystem::path& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        hash.add("missing:" + name);
        return;
    }
    hash.add(name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
             std::to_string(st.st_gid) + " " + std::to_string(st.st_nlink));
    if (S_ISLNK(st.st_mode)) {
        hash.add(std::filesystem::read_symlink(path).string());
    } else if (S_ISREG(st.st_mode)) {
        FileDescriptor f = openOrFail(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(f.fd, buffer, sizeof buffer)) > 0)
            hash.add(buffer, static_cast<std::size_t>(n));
        if (n < 0) hash.add("unreadable");
    } else if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string& n : names)
            hashTree(hash, path / n, name + "/" + n);
        hash.add("end:" + name);
    }
}

int usage() {
    std::fprintf(
        stderr,
        "usage: powercut serve IMAGE MOUNTPOINT LOG | states LOG SEED EXTRA |\n"
        "       build BASE LOG OUT PREFIX [INDEX[/MASK]]... | summary LOG | tree-hash DIR...\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "serve") return Server(args[1], args[3]).serve(args[2]);
        if (args.size() == 4 && args[0] == "states")
            return states(args[1], static_cast<unsigned>(std::stoul(args[2])), std::stoul(args[3]));
        if (args.size() >= 5 && args[0] == "build") {
            std::vector<Extra> extras;
            for (std::size_t i = 5; i < args.size(); ++i) {
                const auto slash = args[i].find('/');
                extras.push_back({std::stoul(args[i].substr(0, slash)),
                                  slash == std::string::npos
                                      ? 0
                                      : std::stoull(args[i].substr(slash + 1), nullptr, 16)});
            }
            return build(args[1], args[2], args[3], std::stoul(args[4]), extras);
        }
        if (args.size() == 2 && args[0] == "summary") return summary(args[1]);
        if (args.size() >= 2 && args[0] == "tree-hash") {
            Hash hash;
            for (std::size_t i = 1; i < args.size(); ++i)
                hashTree(hash, args[i], std::to_string(i));
            std::printf("%016llx\n", static_cast<unsigned long long>(hash.h));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "powercut: %s\n", e.what());
        return 1;
    }
    return usage();
}
