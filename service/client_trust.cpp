#include "service/client_trust.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "platform/codesign/requirement.h"
#include "platform/fs/fd.h"
#include "platform/fs/file_watch.h"
#include "platform/fs/files.h"
#include "platform/text/unicode.h"
#include "service/proxy_helper_constants.h"

namespace {

// A requirement is one short line; a larger file is not one.
constexpr std::size_t kMaxRequirementFile = 64 * 1024;

}  // namespace

// One inotify descriptor tells each decision whether the seat or the requirement changed.
ClientTrust::ClientTrust() : ClientTrust(std::make_shared<platform::fs::FileWatchGroup>()) {}

ClientTrust::ClientTrust(std::shared_ptr<platform::fs::FileWatchGroup> watches)
    : ClientTrust(std::make_shared<platform::LogindConsoleUser>(watches),
                  ProxyHelperConstants::installedRequirement,
                  std::make_shared<platform::codesign::ProcCodeSigning>(), watches) {}

ClientTrust::ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                         std::filesystem::path requirementFile)
    : ClientTrust(std::move(console), std::move(requirementFile),
                  std::make_shared<platform::codesign::ProcCodeSigning>()) {}

struct ClientTrust::RequirementCache {
    RequirementCache(const std::filesystem::path& file,
                     std::shared_ptr<platform::fs::FileWatchGroup> watches)
        : watch(file, std::move(watches)) {}
    std::mutex mutex;
    platform::fs::FileWatch watch;
    bool known = false;  // false after a failed read: the next decision tries again
    std::shared_ptr<const platform::codesign::Requirement> requirement;
};

ClientTrust::ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                         std::filesystem::path requirementFile,
                         std::shared_ptr<const platform::codesign::CodeSigning> codeSigning,
                         std::shared_ptr<platform::fs::FileWatchGroup> watches)
    : console_(std::move(console)),
      requirementFile_(std::move(requirementFile)),
      codeSigning_(std::move(codeSigning)),
      requirement_(std::make_shared<RequirementCache>(requirementFile_, std::move(watches))) {}

std::shared_ptr<const platform::codesign::Requirement> ClientTrust::currentRequirement() const {
    RequirementCache& cache = *requirement_;
    std::lock_guard lock(cache.mutex);
    // Watched before it is read: a change made while reading shows at the next decision.
    if (!cache.watch.changed() && cache.known) return cache.requirement;
    cache.known = false;
    cache.requirement = readRequirement();
    cache.known = true;
    return cache.requirement;
}

std::shared_ptr<const platform::codesign::Requirement> ClientTrust::readRequirement() const {
    // The attributes checked and the text read come from one open file, so the file cannot be
    // swapped between the check and the read. O_NONBLOCK: a FIFO must not hang the decision.
    platform::UniqueFd file(
        ::open(requirementFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) return nullptr;
    if (st.st_uid != requiredFileOwner) return nullptr;
    if ((st.st_mode & forbiddenFileBits) != 0) return nullptr;
    std::string text = platform::fs::readAll(file.get(), requirementFile_, kMaxRequirementFile);
    if (text.empty() || !platform::text::isValidUTF8(text)) return nullptr;
    return std::make_shared<const platform::codesign::Requirement>(
        platform::codesign::Requirement::compile(platform::text::trim(text)));
}

bool ClientTrust::trusted(pid_t pid, uid_t uid) const noexcept {
    Client client(pid, uid);
    return trusted(client);
}

bool ClientTrust::trusted(Client& client) const noexcept {
    return decide(client, true).value_or(false);
}

std::optional<bool> ClientTrust::trustedWithoutVerifying(Client& client) const noexcept {
    return decide(client, false);
}

std::optional<bool> ClientTrust::decide(Client& client, bool mayVerify) const noexcept try {
    if (client.uid() < lowestClientUID) return false;
    if (consoleUID() != client.uid()) return false;
    std::shared_ptr<const platform::codesign::Requirement> requirement = currentRequirement();
    if (!requirement) return false;
    std::lock_guard lock(client.mutex_);
    if (!client.held_) {
        // Held once, never looked up by its pid again: a pid it left behind may name anyone.
        client.held_ = true;
        client.code_ = codeSigning_->guestCode(client.pid());
    }
    if (!client.code_) return false;
    if (mayVerify) {
        client.code_->checkValidity(*requirement);
    } else if (!client.code_->checkValidityIfVerified(*requirement)) {
        return std::nullopt;
    }
    return true;
} catch (...) {
    return false;
}

uid_t ClientTrust::consoleUID() const {
    return console_->uid();
}
