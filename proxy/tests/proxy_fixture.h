#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fs/files.h"
#include "platform/netprefs/network_preferences.h"
#include "platform/netprefs/plist.h"
#include "platform/netprefs/testing/faulty_preferences.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "proxy/proxy_preferences.h"

namespace platform::plist {
// Failures show values as XML.
inline void PrintTo(const Value& value, std::ostream* out) {
    *out << toXml(value);
}
}  // namespace platform::plist

namespace proxytest {

using platform::netprefs::testing::Faults;
using platform::netprefs::testing::Operation;
using platform::plist::Value;

// The console user a change is made for.
inline constexpr uid_t kConsoleUID = 1500;

// What recovery told, in order: "aside <journal> <why>" and "store <store> <temporary>".
class RecordedEvents final : public RecoveryEvents {
  public:
    void journalSetAside(const std::filesystem::path& journal, const std::filesystem::path& aside,
                         const std::string& why) noexcept override {
        told.push_back("aside " + journal.string() + " " + why);
        asides.push_back(aside);
    }
    void storeRecovered(const std::filesystem::path& store,
                        const std::filesystem::path& temporary) noexcept override {
        told.push_back("store " + store.string() + " " + temporary.string());
    }
    std::vector<std::string> told;
    std::vector<std::filesystem::path> asides;
};

// Stands in for the process's effective user, so root and non-root behaviour can be tested whoever
// runs the tests.
class FixedUser final : public EffectiveUser {
  public:
    explicit FixedUser(uid_t id) : id_(id) {}
    uid_t id() const override { return id_; }

  private:
    uid_t id_;
};

// One service to be written to the store. An absent configuration and an empty dictionary are
// different states, and the tests tell them apart.
struct ServiceSpec {
    std::optional<std::string> id;
    bool enabled = true;
    // When false, no Proxies entry is written and any configuration given here is ignored.
    bool proxies = true;
    std::optional<Value> configuration;
};

// Builds a dictionary from literal pairs; the values are copied, because an initializer list's
// elements are const.
inline Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto& [key, value] : entries)
        d.set(key, value);
    return d;
}

// A store in a temporary directory, the journal directory beside it, and failure injection
// around the real file-backed preferences.
class ProxyFixture : public ::testing::Test {
  protected:
    // Wi-Fi with proxies of its own and other keys, one without identifier or configuration, a
    // disabled one, one without a Proxies protocol, and one with an empty configuration.
    static std::vector<ServiceSpec> standardServices() {
        return {
            {"wifi", true, true,
             dict({{"ExceptionsList", exceptions()},
                   {"ProxyAutoConfigEnable", Value::integer(1)},
                   {"HTTPEnable", Value::integer(1)},
                   {"HTTPProxy", Value::string("proxy.example.net")},
                   {"HTTPPort", Value::integer(3128)},
                   {"HTTPSEnable", Value::integer(0)},
                   {"SOCKSEnable", Value::integer(0)},
                   {"SOCKSProxy", Value::string("socks.example.net")},
                   {"SOCKSPort", Value::integer(1080)}})},
            {std::nullopt, true, true, std::nullopt},
            {"off", false, true, dict({{"HTTPProxy", Value::string("disabled.example")}})},
            {"bare", true, false, std::nullopt},
            {"eth", true, true, Value::dictionary()},
        };
    }
    static Value exceptions() {
        Value list = Value::array();
        list.append(Value::string("*.local"));
        list.append(Value::string("169.254/16"));
        return list;
    }

    // Replaces the whole store, so it also serves to simulate services being added or deleted
    // between two calls.
    void writeStore(const std::vector<ServiceSpec>& services) {
        Value list = Value::array();
        for (const auto& spec : services) {
            Value service = Value::dictionary();
            // Without an identifier the key is left out altogether; the journal then files the
            // service under the empty string.
            if (spec.id) service.set("ServiceID", Value::string(*spec.id));
            service.set("Enabled", Value::boolean(spec.enabled));
            if (spec.proxies) {
                Value proxies = Value::dictionary();
                if (spec.configuration) proxies.set("Configuration", *spec.configuration);
                service.set("Proxies", std::move(proxies));
            }
            list.append(std::move(service));
        }
        Value root = Value::dictionary();
        root.set("Services", std::move(list));
        platform::fs::writeFileAtomic(paths.store, platform::plist::toXml(root), 0644);
    }

    // Each service's Proxies configuration as stored (none for no protocol or no configuration).
    std::vector<std::optional<Value>> storedConfigurations() {
        // Opens a fresh session on the real files, so it sees what was committed and not what
        // another session still holds.
        auto session = platform::netprefs::FileNetworkPreferences(paths).open("check");
        // ASSERT_TRUE cannot be used in a function that returns a value, hence the expectation
        // followed by an early return.
        EXPECT_TRUE(session);
        std::vector<std::optional<Value>> result;
        if (!session) return result;
        for (std::size_t i = 0; i < session->serviceCount(); ++i)
            result.push_back(session->proxiesConfiguration(i));
        return result;
    }

    // Plays the part of a user editing one service's settings. The service is an index in store
    // order, not an identifier. A failed step ends this helper but not the calling test.
    void setStoredConfiguration(std::size_t service, const Value& config) {
        auto session = platform::netprefs::FileNetworkPreferences(paths).open("user");
        ASSERT_TRUE(session && session->lock());
        ASSERT_TRUE(session->setProxiesConfiguration(service, config));
        ASSERT_TRUE(session->commit());
    }

    // What a restore must leave behind for the standard services: the original values, and an
    // empty configuration where there was none (enable had to create one).
    static std::vector<std::optional<Value>> restoredStandard() {
        std::vector<std::optional<Value>> expected;
        // For the standard list this turns just the second service, enabled with a Proxies
        // protocol but no configuration, into an empty dictionary. "bare" has no protocol and
        // stays without a value; "off" keeps its own configuration because enable passes it over.
        for (const auto& spec : standardServices())
            expected.push_back(spec.proxies && !spec.configuration && spec.enabled
                                   ? std::optional<Value>(Value::dictionary())
                                   : spec.configuration);
        return expected;
    }
    // The store as first written, for cases where neither enable nor restore may have changed it.
    static std::vector<std::optional<Value>> untouchedStandard() {
        std::vector<std::optional<Value>> expected;
        for (const auto& spec : standardServices())
            expected.push_back(spec.configuration);
        return expected;
    }

    std::unique_ptr<ProxyPreferences> make(uid_t uid = 0) {
        auto network = std::make_shared<platform::netprefs::testing::FaultyNetworkPreferences>(
            std::make_shared<platform::netprefs::FileNetworkPreferences>(paths), faults);
        return std::make_unique<ProxyPreferences>(state, network, std::make_shared<FixedUser>(uid),
                                                  nullptr, events);
    }

    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops
        // the file type, so a stray special bit also fails a comparison.
        return st.st_mode & 07777;
    }

    platform::netprefs::testing::ScratchStore scratch;
    const std::filesystem::path& dir = scratch.dir();
    const platform::netprefs::StorePaths& paths = scratch.paths();
    const std::filesystem::path state = dir / "state" / "NetworkState";
    const std::filesystem::path journal = state / "proxy-recovery.plist";
    std::shared_ptr<Faults> faults = std::make_shared<Faults>();
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
};

}  // namespace proxytest
