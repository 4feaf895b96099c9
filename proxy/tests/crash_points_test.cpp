#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "proxy/tests/proxy_fixture.h"

namespace proxytest {
namespace {

namespace fs = platform::fs;

// Wherever the process dies, either nothing changed or a journal that restores the earlier
// settings is on disk. Each scenario is run once to count its steps (calls into the network
// preferences), then once per step in a child that SIGKILLs itself just before that step.
class CrashPointsTest : public ProxyFixture {
  protected:
    struct Scenario {
        const char* name;
        std::function<void(ProxyPreferences&)> setup;  // in this process, before the child
        std::function<void(ProxyPreferences&)> run;    // in the child
    };

    void reset(const Scenario& scenario) {
        *faults = {};
        std::filesystem::remove(journal);
        writeStore(standardServices());
        scenario.setup(*make());
    }

    int countSteps(const Scenario& scenario) {
        reset(scenario);
        int steps = 0;
        faults->before = [&steps](Operation) { ++steps; };
        scenario.run(*make());
        *faults = {};
        return steps;
    }

    void killAt(const Scenario& scenario, int step) {
        reset(scenario);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int seen = 0;
            faults->before = [&seen, step](Operation) {
                if (++seen == step) ::raise(SIGKILL);
            };
            try {
                scenario.run(*make());
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
        *faults = {};
    }

    // The settings are the earlier ones, or a journal is there to bring them back.
    void expectRecoverable() {
        bool journaled = fs::exists(journal);
        auto stored = storedConfigurations();
        EXPECT_TRUE(journaled || stored == untouchedStandard() || stored == restoredStandard());
        make()->restore();
        EXPECT_FALSE(fs::exists(journal));
        stored = storedConfigurations();
        EXPECT_TRUE(stored == untouchedStandard() || stored == restoredStandard());
        EXPECT_EQ(stored[0], standardServices()[0].configuration);
    }

    void runEveryCrashPoint(const Scenario& scenario) {
        const int steps = countSteps(scenario);
        ASSERT_GT(steps, 5);
        for (int step = 1; step <= steps; ++step) {
            SCOPED_TRACE(std::string(scenario.name) + ", killed before step " +
                         std::to_string(step) + " of " + std::to_string(steps));
            killAt(scenario, step);
            expectRecoverable();
        }
    }
};

TEST_F(CrashPointsTest, Enable) {
    runEveryCrashPoint({"enable", [](ProxyPreferences&) {},
                        [](ProxyPreferences& p) { p.enable(8303, kConsoleUID); }});
}

TEST_F(CrashPointsTest, EnableOverAnEarlierEnable) {
    runEveryCrashPoint({"second enable", [](ProxyPreferences& p) { p.enable(8303, kConsoleUID); },
                        [](ProxyPreferences& p) { p.enable(8311, kConsoleUID); }});
}

TEST_F(CrashPointsTest, Restore) {
    runEveryCrashPoint({"restore", [](ProxyPreferences& p) { p.enable(8303, kConsoleUID); },
                        [](ProxyPreferences& p) { p.restore(); }});
}

}  // namespace
}  // namespace proxytest
