#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxy/proxy_preferences_access.h"

// Records every call; each operation can be told to fail.
class FakePreferences : public ProxyPreferencesAccess {
  public:
    bool needsRecovery() const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("needsRecovery");
        return journal;
    }
    Services enable(std::int64_t port, uid_t uid) override {
        if (duringEnable) duringEnable();
        std::lock_guard lock(mutex_);
        calls_.push_back("enable:" + std::to_string(port));
        enabledFor = uid;
        if (enableError) std::rethrow_exception(enableError);
        changed_ = true;
        return services;
    }
    Services restore() override {
        if (duringRestore) duringRestore();
        std::lock_guard lock(mutex_);
        calls_.push_back("restore");
        if (failingRestores > 0) {
            --failingRestores;
            throw std::runtime_error("restore failed: store locked");
        }
        const bool had = journal || changed_;
        journal = changed_ = false;
        return had ? services : Services{};
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& call) const {
        const auto all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // Set before the helper runs anything, or under the queue.
    bool journal = false;
    std::exception_ptr enableError;
    int failingRestores = 0;
    // Run inside enable or restore, before it is recorded: let a test hold an operation in
    // progress.
    std::function<void()> duringEnable;
    std::function<void()> duringRestore;
    // What enable changes and restore puts back.
    Services services{"wifi", "eth"};
    uid_t enabledFor = 0;

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    bool changed_ = false;
};
