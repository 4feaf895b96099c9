#include "platform/login/console_user.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Writes the seat file as logind does (`rename`) or in place; false on any failure.
bool writeSeat(const char* text, bool inPlace) {
    const char* target = "/run/systemd/seats/seat0";
    const char* path = inPlace ? target : "/run/systemd/seats/.seat0.new";
    std::FILE* file = std::fopen(path, "w");
    if (!file) return false;
    bool ok = std::fputs(text, file) >= 0;
    ok = std::fclose(file) == 0 && ok;
    return ok && (inPlace || std::rename(path, target) == 0);
}

// The real logind reader against a seat file of the test's own: a child process enters a mount
// namespace of its own with a fresh /run (nothing changes outside it) and reports the first
// answer that was wrong as its exit status.
TEST(LogindConsoleUserTest, AnswersFollowEveryChangeOfTheSeatFile) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            ::_exit(77);
        if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/seats", 0755) != 0)
            ::_exit(2);
        platform::LogindConsoleUser console;
        struct Step {
            const char* text;  // nullptr: remove the file
            bool inPlace;
            uid_t expected;
        };
        const Step steps[] = {
            {"ACTIVE=c1\nACTIVE_UID=1500\n", false, 1500},
            {nullptr, false, 1500},  // asked again, unchanged
            {"ACTIVE=c2\nACTIVE_UID=1600\n", false, 1600},
            {"ACTIVE=c3\nACTIVE_UID=1700\n", true, 1700},
            {nullptr, true, 0},
            {"ACTIVE=c4\nACTIVE_UID=1800\n", true, 1800},
        };
        int index = 10;
        for (const Step& step : steps) {
            if (step.text) {
                if (!writeSeat(step.text, step.inPlace)) ::_exit(3);
            } else if (step.inPlace && ::unlink("/run/systemd/seats/seat0") != 0) {
                ::_exit(4);
            }
            if (console.uid() != step.expected) ::_exit(index);
            ++index;
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong answer at step " << WEXITSTATUS(status) - 10;
}

}  // namespace
