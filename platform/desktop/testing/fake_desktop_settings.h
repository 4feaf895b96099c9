#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/desktop_settings.h"

namespace platform::desktop::testing {

// Test support: one user's desktop in memory, with the checks the real agent makes (locks are
// refused before anything is stored) and hooks to watch or break every step.
struct FakeDesktop {
    bool bus = true;                             // the user's session bus
    bool privateBusWorks = true;                 // a private bus can be started
    std::map<std::string, TargetState> targets;  // by target name
    // Called before each session operation ("open:user", "open:private", "read", "write");
    // may throw to make it fail.
    std::function<void(const std::string&)> before;
    std::vector<std::string> calls;
    std::vector<std::vector<Change>> writes;

    FakeDesktop() {
        TargetState gnome{gnomeTarget, true, "", {}, {}, false, false};
        for (const char* key : gnomeKeys)
            gnome.values[key] = std::nullopt;
        TargetState kde{kdeTarget, true, "", {}, {}, true, true};
        for (const char* key : kdeKeys)
            kde.values[key] = std::nullopt;
        targets[gnomeTarget] = gnome;
        targets[kdeTarget] = kde;
    }

    void step(const std::string& what) {
        calls.push_back(what);
        if (before) before(what);
    }
};

// Every user has `desktop`, but for those given one of their own in `users`. Users in
// `noAccount` have none: opening their session throws NoDesktopError. The members may be changed
// while no session is being opened.
class FakeDesktopSettings final : public DesktopSettings {
  public:
    explicit FakeDesktopSettings(std::shared_ptr<FakeDesktop> desktop)
        : desktop_(std::move(desktop)) {}

    std::unique_ptr<Session> open(uid_t uid, Bus bus) override {
        openedFor.push_back(uid);
        auto found = users.find(uid);
        const auto& desktop = found != users.end() ? found->second : desktop_;
        desktop->step(bus == Bus::user ? "open:user" : "open:private");
        if (noAccount.contains(uid)) throw NoDesktopError("no account for the user");
        if (bus == Bus::privateBus && !desktop->privateBusWorks)
            throw DesktopError("the private bus did not start");
        return std::make_unique<FakeSession>(desktop, bus);
    }

    std::vector<uid_t> openedFor;
    std::map<uid_t, std::shared_ptr<FakeDesktop>> users;
    std::set<uid_t> noAccount;

  private:
    class FakeSession final : public Session {
      public:
        FakeSession(std::shared_ptr<FakeDesktop> desktop, Bus bus)
            : desktop_(std::move(desktop)), bus_(bus) {}

        Snapshot read() override {
            desktop_->step("read");
            Snapshot s;
            s.bus = bus_ == Bus::privateBus || desktop_->bus;
            for (const auto& [name, state] : desktop_->targets)
                s.targets.push_back(state);
            return s;
        }

        void write(const std::vector<Change>& changes) override {
            desktop_->step("write");
            for (const auto& c : changes) {
                auto& t = desktop_->targets.at(c.target);
                for (const auto& [key, value] : c.values)
                    if (t.locked.contains(key)) throw DesktopError("locked: " + key);
                if (c.target == gnomeTarget && bus_ == Bus::user && !desktop_->bus)
                    throw DesktopError("no session bus");
            }
            desktop_->writes.push_back(changes);
            for (const auto& c : changes) {
                auto& t = desktop_->targets.at(c.target);
                for (const auto& [key, value] : c.values)
                    t.values[key] = value;
                if (c.target != kdeTarget) continue;
                bool empty = true;
                for (const auto& [key, value] : t.values)
                    empty = empty && !value;
                if (!empty) t.filePresent = t.groupPresent = true;
                if (empty && c.dropEmptyGroup) t.groupPresent = false;
                if (empty && c.dropEmptyFile) t.filePresent = false;
            }
        }

      private:
        std::shared_ptr<FakeDesktop> desktop_;
        Bus bus_;
    };

    std::shared_ptr<FakeDesktop> desktop_;
};

}  // namespace platform::desktop::testing
