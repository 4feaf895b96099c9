/*
 * Starts a program with its standard streams on pipes, so that a test can talk to it line by line
 * or collect what it prints. The constructor spawns it, write() and readLine() hold a dialogue,
 * and finish() ends the input, drains the outputs and reaps, after which the destructor has
 * nothing left to kill. Output read past a line waits in a buffer, and finish() returns what
 * readLine() has not handed out.
 */
#pragma once

// Test support: the tool run as a child process with its standard streams on pipes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs/fd.h"

extern char** environ;

namespace helperctl::testing {

using namespace std::chrono_literals;
using platform::UniqueFd;

// A child process with its standard streams on pipes; killed and reaped if still running.
class Child {
  public:
    explicit Child(std::vector<std::string> arguments) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its
        // own input open and wait forever for its end. The dup2 copies at 0, 1 and 2 lose the
        // flag.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        // The parent's copies of the child's ends go next: an open write end here would keep the
        // reads in finish() from reaching end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_.reset(in[1]);
        stdout_.reset(out[0]);
        stderr_.reset(err[0]);
        if (failed) throw std::runtime_error("spawn " + arguments[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    void write(const std::string& text) {
        ASSERT_EQ(::write(stdin_.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    void closeInput() { stdin_.reset(); }

    // One line of standard output (bounded wait), without its line feed.
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::size_t end;
        while ((end = outBuffer_.find('\n')) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (!readSome(stdout_, outBuffer_)) break;
        }
        // A partial line stays in the buffer for finish().
        if (end == std::string::npos) return "<no line>";
        std::string line = outBuffer_.substr(0, end);
        outBuffer_.erase(0, end + 1);
        return line;
    }

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    // Closes standard input, collects the rest of the output and reaps the child.
    Result finish() {
        closeInput();
        Result result{-1, outBuffer_, ""};
        while (readSome(stdout_, result.out)) {
        }
        while (readSome(stderr_, result.err)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A reaped pid may be given to another process, so the destructor must not see it.
        pid_ = -1;
        // Death by a signal gives -1, which no exit status can equal.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

  private:
    static bool readSome(UniqueFd& fd, std::string& into) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    UniqueFd stdin_, stdout_, stderr_;
    std::string outBuffer_;
};

}  // namespace helperctl::testing
