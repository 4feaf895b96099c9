#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "service/proxy_preferences_access.h"

// The system proxy settings and the recovery journal of what enable() replaced.
class ProxyPreferences final : public ProxyPreferencesAccess {
public:
    explicit ProxyPreferences(std::filesystem::path directory);

    bool needsRecovery() const override;
    void enable(std::int64_t port) override;
    void restore() override;

private:
    std::vector<std::string> keys_;
    std::filesystem::path journal_;
};
