/*
 * Provides what signing tests need from the system: temporary directories, fresh private keys, a
 * program to sign and child processes. TempDir and ChildProcess clean up in their destructors. The
 * ChildProcess constructor waits until the program has been executed, and throws the child's errno
 * if that fails.
 */
#include "platform/codesign/testing/signing_fixtures.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/codesign/signing/openssl_handles.h"
#include "platform/fs/fd.h"
#include "platform/fs/files.h"

namespace platform::codesign::testing {
namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string keyPem(EVP_PKEY* raw) {
    // Takes ownership of `raw`, and turns a null from failed key generation into an exception.
    detail::PKey key(raw);
    if (!key) throw std::runtime_error("key generation failed");
    detail::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("PEM encoding failed");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so it is copied before `bio` is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string tmpl = (parent / "marrowlink-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    path_ = tmpl;
    // mkdtemp creates the directory with mode 0700, which would keep a child running as another
    // user out.
    fs::setMode(path_, 0755);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string newEd25519KeyPem() {
    return keyPem(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

std::string newRsaKeyPem() {
    // The bit count travels through variadic arguments and is read as size_t, so a plain int would
    // have the wrong type.
    return keyPem(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
}

void copyTestProgram(const std::filesystem::path& path) {
    fs::writeNewFile(path, fs::readFile("/bin/sleep"), 0755);
    fs::setMode(path, 0755);
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, uid_t uid, gid_t gid) {
    std::string path = program.string();
    std::vector<std::string> storage{program.filename().string()};
    storage.insert(storage.end(), args.begin(), args.end());
    // Filled only once `storage` is complete, since growing that vector could move the strings
    // these pointers refer to.
    std::vector<char*> argv;
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    bool switchUser = uid != ::geteuid() || gid != ::getegid();

    // The write end closes on a successful exec; an errno arrives on failure.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // The order matters: after setuid() gives up root, the process may no longer change its
        // groups.
        if (!switchUser ||
            (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0))
            ::execv(path.c_str(), argv.data());
        int error = errno;
        (void)!::write(writeEnd.get(), &error, sizeof error);
        ::_exit(127);
    }
    // The parent's copy has to close as well, or the read below would never see end of file after
    // a successful exec.
    writeEnd.reset();
    int error = 0;
    ssize_t n;
    do
        n = ::read(readEnd.get(), &error, sizeof error);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        // The destructor does not run when a constructor throws, so the child is reaped here.
        // errno is set afterwards because stop() may change it.
        stop();
        errno = error;
        fail("exec " + path);
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

void ChildProcess::stop() {
    // Makes repeated calls harmless, and keeps kill() from getting 0 or -1, which address whole
    // groups of processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace platform::codesign::testing
