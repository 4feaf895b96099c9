#include "service/client_trust.h"

#include "service/proxy_helper_constants.h"

ClientTrust::ClientTrust()
    : ClientTrust(std::make_shared<platform::LogindConsoleUser>(),
                  ProxyHelperConstants::installedRequirement) {}

ClientTrust::ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                         std::filesystem::path requirementFile)
    : console_(std::move(console)), requirementFile_(std::move(requirementFile)) {}

// Interim: nobody is trusted until code-signature checks exist.
bool ClientTrust::trusted(pid_t, uid_t) const noexcept { return false; }

uid_t ClientTrust::consoleUID() const { return console_->uid(); }
