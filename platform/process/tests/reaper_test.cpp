#include "platform/process/reaper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::process {
namespace {

using namespace std::chrono_literals;

// A process running as `uid` that sleeps for good, in the caller's hands: with `orphan`, started
// by a child that then exits, so that it comes to us as our subreaper. Its pid.
pid_t sleeperAs(uid_t uid, bool orphan) {
    int report[2];
    if (::pipe(report) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        const pid_t sleeper = orphan ? ::fork() : ::getpid();
        if (sleeper > 0) {
            [[maybe_unused]] auto n = ::write(report[1], &sleeper, sizeof sleeper);
        }
        if (sleeper == ::getpid() || sleeper == 0)
            for (;;)
                ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t pid = -1;
    if (::read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    ::close(report[0]);
    if (orphan) ::waitpid(child, nullptr, 0);  // its sleeper is ours from here on
    return pid;
}

// A session leader running as `uid` that sleeps for good, and a process of its session that a
// child of its left behind, which came to us: their pids.
std::pair<pid_t, pid_t> leaderWithOrphan(uid_t uid) {
    int report[2];
    if (::pipe(report) != 0) return {-1, -1};
    const pid_t leader = ::fork();
    if (leader == 0) {
        if (::setsid() < 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        const pid_t middle = ::fork();
        if (middle == 0) {
            const pid_t orphan = ::fork();
            if (orphan == 0)
                for (;;)
                    ::pause();
            [[maybe_unused]] auto n = ::write(report[1], &orphan, sizeof orphan);
            ::_exit(0);
        }
        ::waitpid(middle, nullptr, 0);
        const char done = 1;
        [[maybe_unused]] auto n = ::write(report[1], &done, 1);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    pid_t orphan = -1;
    char done = 0;
    if (::read(report[0], &orphan, sizeof orphan) != sizeof orphan ||
        ::read(report[0], &done, 1) != 1)
        orphan = -1;
    ::close(report[0]);
    return {leader, orphan};
}

bool reaped(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// As a subreaper, orphans that a user's processes leave come to us: ending them kills and reaps
// exactly those of that user, never a child the caller waits for itself, nor another user's,
// nor root's.
TEST(ReaperTest, EndsTheOrphansOfOneUserAndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
    becomeSubreaper();
    constexpr uid_t user = 1871, other = 1872;
    Reaper reaper;
    const pid_t orphan = sleeperAs(user, true);
    const pid_t tracked = sleeperAs(user, false);
    const pid_t othersOrphan = sleeperAs(other, true);
    ASSERT_GT(orphan, 0);
    ASSERT_GT(tracked, 0);
    ASSERT_GT(othersOrphan, 0);
    reaper.track(tracked);

    EXPECT_EQ(reaper.endOrphans(0, 1s), 0u);
    EXPECT_EQ(reaper.endOrphans(user, 10s), 1u);
    EXPECT_TRUE(reaped(orphan));
    EXPECT_FALSE(reaper.holds(user));
    EXPECT_EQ(::kill(tracked, 0), 0) << "a tracked child was killed";
    EXPECT_EQ(::kill(othersOrphan, 0), 0) << "another user's orphan was killed";
    EXPECT_EQ(reaper.endOrphans(user, 1s), 0u);

    // Once untracked, a child of the user's is taken for what is left of a session.
    reaper.untrack(tracked);
    EXPECT_EQ(reaper.endOrphans(user, 10s), 1u);
    EXPECT_TRUE(reaped(tracked));
    end(othersOrphan);

    // What is left in the session of a tracked child that still lives belongs to that live
    // session; once it is no longer tracked, it goes with the rest.
    const auto [leader, inSession] = leaderWithOrphan(user);
    ASSERT_GT(inSession, 0);
    reaper.track(leader);
    EXPECT_EQ(reaper.endOrphans(user, 10s), 0u);
    EXPECT_EQ(::kill(inSession, 0), 0);
    reaper.untrack(leader);
    EXPECT_EQ(reaper.endOrphans(user, 10s), 2u);
    EXPECT_TRUE(reaped(inSession));
    EXPECT_TRUE(reaped(leader));
}

// In a child that outlives the test: its standard streams on /dev/null, not the test's output.
void quiet() {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(null, fd);
}

// A chain of `depth` processes of `uid`, each the parent of the next, all sleeping, whose head
// comes to us as an orphan: the pid of the last one.
pid_t orphanChainAs(uid_t uid, int depth) {
    int report[2];
    if (::pipe(report) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        quiet();
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        for (int level = 0; level < depth; ++level) {
            const pid_t next = ::fork();
            if (next < 0) ::_exit(1);
            if (next > 0) {
                if (level == 0) ::_exit(0);  // the head is orphaned: ours from here on
                for (;;)
                    ::pause();
            }
        }
        const pid_t self = ::getpid();
        [[maybe_unused]] auto n = ::write(report[1], &self, sizeof self);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    pid_t last = -1;
    if (::read(report[0], &last, sizeof last) != sizeof last) last = -1;
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return last;
}

// A process of `uid` that forks and exits over and over, so that its newest self is always an
// orphan of ours just come: the process group of every generation.
pid_t forkerAs(uid_t uid) {
    const pid_t child = ::fork();
    if (child == 0) {
        quiet();
        ::setpgid(0, 0);
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        for (;;)
            if (::fork() != 0) ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

// Whatever of `uid` is still alive, killed by a process of that user (kill -1), so that a
// failed check leaves nothing behind holding the test's output open.
void killEverythingOf(uid_t uid) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        ::kill(-1, SIGKILL);
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
}

// What a session leaves may be a tree whose deeper levels come to us only as the upper ones
// end, or a process that keeps forking: one sweep leaves nothing of the user alive, or holds
// back their next session while anything lives.
TEST(ReaperTest, OneSweepEndsWhatEachEndedOrphanHandsOnToUs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
    becomeSubreaper();
    constexpr uid_t user = 1873;
    for (int depth : {1, 3, 6}) {
        SCOPED_TRACE(depth);
        Reaper reaper;
        const pid_t last = orphanChainAs(user, depth);
        ASSERT_GT(last, 0);
        EXPECT_EQ(reaper.endOrphans(user, 10s), static_cast<std::size_t>(depth));
        EXPECT_TRUE(reaped(last)) << "the deepest of the chain outlived the sweep";
        EXPECT_FALSE(reaper.holds(user));
        killEverythingOf(user);
        reaper.endOrphans(user, 10s);
    }
    Reaper reaper;
    const pid_t group = forkerAs(user);
    reaper.endOrphans(user, 10s);
    EXPECT_TRUE(::kill(-group, 0) != 0 || reaper.holds(user))
        << "a process that keeps forking outlived the sweep unseen";
    killEverythingOf(user);
    reaper.endOrphans(user, 10s);
}

}  // namespace
}  // namespace platform::process
