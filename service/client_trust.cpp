/*
 * Turns a client's user and process IDs into a yes, a no or, when verification is not allowed, no
 * decision yet. A decision runs its cheap tests first: the lowest uid, the console user, then the
 * requirement, which comes from a mutex-guarded cache refilled when the file's watch reports a
 * change or the last read did not settle. Last, the client's code object, looked up once and kept
 * in the client, is checked against that requirement. Failures end as a refusal with its text left
 * in the client, and nothing is thrown to the caller.
 */
#include "service/client_trust.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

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

// The console user and the requirement file get the same watch group.
ClientTrust::ClientTrust(std::shared_ptr<platform::fs::FileWatchGroup> watches)
    : ClientTrust(std::make_shared<platform::LogindConsoleUser>(watches),
                  ProxyHelperConstants::installedRequirement,
                  std::make_shared<platform::codesign::ProcCodeSigning>(), watches) {}

ClientTrust::ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                         std::filesystem::path requirementFile)
    : ClientTrust(std::move(console), std::move(requirementFile),
                  std::make_shared<platform::codesign::ProcCodeSigning>()) {}

// Held through a shared_ptr, so copies of a trust use one mutex, one watch, one cached result and
// one observer.
struct ClientTrust::RequirementCache {
    RequirementCache(const std::filesystem::path& file,
                     std::shared_ptr<platform::fs::FileWatchGroup> watches)
        : watch(file, std::move(watches)) {}
    std::mutex mutex;
    platform::fs::FileWatch watch;
    bool known = false;  // false after a failed read: the next decision tries again
    // Null with `known` true is a cached refusal: a missing file, say, is not opened again until
    // the watch reports a change.
    std::shared_ptr<const platform::codesign::Requirement> requirement;
    RequirementObserver observer;
};

// The cache is built from the member `requirementFile_`, since the parameter has been moved from
// by then; this relies on `requirementFile_` being declared before `requirement_`.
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
    // Held through the read and the observer's call, so concurrent decisions wait here instead of
    // reading the file side by side.
    std::lock_guard lock(cache.mutex);
    // Watched before it is read: a change made while reading shows at the next decision.
    if (!cache.watch.changed() && cache.known) return cache.requirement;
    // Starts as "in place"; readRequirement() fills in a reason only when it fails.
    RequirementState state{requirementFile_, {}, {}, 0};
    cache.requirement = readRequirement(state);
    // A file that could not be read or compiled may be in the middle of an edit: tried again.
    cache.known = state.reason != "unreadable" && state.reason != "unparseable";
    // An observer that answers false leaves the result usable now, but makes the next decision
    // read the file and tell it again.
    if (cache.observer && !cache.observer(state)) cache.known = false;
    return cache.requirement;
}

std::shared_ptr<const platform::codesign::Requirement> ClientTrust::readRequirement(
    RequirementState& state) const {
    const std::string path = requirementFile_.string();
    // Records why in `state` and yields the null that readRequirement() returns.
    const auto failed = [&](const char* reason, std::string detail, int error = 0) {
        state.reason = reason;
        state.detail = std::move(detail);
        state.error = error;
        return nullptr;
    };
    const auto callFailed = [&](const char* call) {
        // Saved first, because building the strings below may overwrite errno.
        const int error = errno;
        return failed(error == ENOENT ? "missing" : "unreadable",
                      std::string(call) + " " + path + ": " + std::strerror(error), error);
    };
    // The attributes checked and the text read come from one open file, so the file cannot be
    // swapped between the check and the read. O_NONBLOCK: a FIFO must not hang the decision.
    platform::UniqueFd file(
        ::open(requirementFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return callFailed("open");
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return callFailed("stat");
    if (st.st_uid != requiredFileOwner)
        return failed("unsafe-owner",
                      path + " is owned by uid " + std::to_string(st.st_uid) + ", not root");
    // Either bit is enough to refuse: 0644 & 0022 is 0 and passes, while 0664 & 0022 is 0020 and
    // does not.
    if ((st.st_mode & forbiddenFileBits) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return failed("unsafe-mode", path + " has mode " + mode + ", writable by group or others");
    }
    std::string text;
    try {
        text = platform::fs::readAll(file.get(), requirementFile_, kMaxRequirementFile);
    } catch (const std::system_error& e) {
        return failed("unreadable", e.what(), e.code().value());
    }
    if (text.empty()) return failed("unparseable", path + " is empty");
    if (!platform::text::isValidUTF8(text)) return failed("unparseable", path + " is not UTF-8");
    try {
        return std::make_shared<const platform::codesign::Requirement>(
            platform::codesign::Requirement::compile(platform::text::trim(text)));
    } catch (const std::exception& e) {
        return failed("unparseable", path + ": " + e.what());
    }
}

// Only stores the observer: a state already cached is not reported until the next read.
void ClientTrust::observeRequirement(RequirementObserver observer) {
    std::lock_guard lock(requirement_->mutex);
    requirement_->observer = std::move(observer);
}

void ClientTrust::checkRequirement() const noexcept try { currentRequirement(); } catch (...) {
    // Told to the observer when it could be read at all.
}

std::string ClientTrust::Client::refusal() {
    std::lock_guard lock(mutex_);
    return refusal_;
}

bool ClientTrust::trusted(pid_t pid, uid_t uid) const noexcept {
    Client client(pid, uid);
    return trusted(client);
}

// With `mayVerify` true, decide() always returns a value, so the fallback to false only satisfies
// the type.
bool ClientTrust::trusted(Client& client) const noexcept {
    return decide(client, true).value_or(false);
}

std::optional<bool> ClientTrust::trustedWithoutVerifying(Client& client) const noexcept {
    return decide(client, false);
}

std::optional<bool> ClientTrust::decide(Client& client, bool mayVerify) const noexcept try {
    // Takes the client's mutex itself, so it may be used only before decide() locks it below;
    // later refusals set `refusal_` directly.
    const auto refuse = [&](std::string why) {
        std::lock_guard lock(client.mutex_);
        client.refusal_ = std::move(why);
        return false;
    };
    if (client.uid() < lowestClientUID)
        return refuse("uid " + std::to_string(client.uid()) + " is below " +
                      std::to_string(lowestClientUID));
    // An answer of 0, nobody logged in, can match no client here, as uid 0 was refused above.
    if (const uid_t console = consoleUID(); console != client.uid())
        return refuse("not the console user (uid " + std::to_string(console) + ")");
    // Fetched before the client is locked, so the cache's mutex and the client's are never held
    // together.
    std::shared_ptr<const platform::codesign::Requirement> requirement = currentRequirement();
    if (!requirement) return refuse("no usable client requirement in " + requirementFile_.string());
    std::lock_guard lock(client.mutex_);
    client.refusal_.clear();
    if (!client.held_) {
        // Held once, never looked up by its pid again: a pid it left behind may name anyone.
        client.held_ = true;
        // `held_` is already set, so a lookup that finds nothing or throws is not repeated: later
        // decisions find `code_` null and refuse.
        client.code_ = codeSigning_->guestCode(client.pid());
    }
    if (!client.code_) {
        client.refusal_ = "its executable could not be opened";
        return false;
    }
    // checkValidity() reports a failed check by throwing; its text becomes the refusal.
    try {
        if (mayVerify) {
            client.code_->checkValidity(*requirement);
        } else if (!client.code_->checkValidityIfVerified(*requirement)) {
            // Neither yes nor no, and `refusal_` stays empty; a ping that gets this is queued for
            // a full decision.
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        client.refusal_ = e.what();
        return false;
    }
    return true;
} catch (...) {
    // A definite false, not an empty optional, so an unexpected failure counts as a refusal and
    // not as undecided.
    return false;
}

uid_t ClientTrust::consoleUID() const {
    return console_->uid();
}
