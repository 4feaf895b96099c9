#include "service/helper.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>

#include "model/client_error.h"
#include "platform/desktop/agent_desktop_settings.h"
#include "platform/log/journal_log.h"
#include "platform/proc/proc.h"
#include "proxy/local_proxy.h"
#include "proxy/proxy_preferences.h"
#include "proxy/running_state.h"
#include "service/client_session.h"
#include "service/proxy_helper_constants.h"
#include "service/recovery_log.h"

namespace ids = platform::log::ids;
using platform::log::Field;
using platform::log::Priority;

namespace {

// Returns a copy of the first match, or an empty string when no field has the name, so messages
// can be built from fields that may be missing.
std::string valueOf(const std::vector<Field>& fields, std::string_view name) {
    for (const auto& f : fields)
        if (f.name == name) return f.value;
    return {};
}

// The client a set of fields names, for the event's one line.
std::string clientText(const std::vector<Field>& fields) {
    return "uid " + valueOf(fields, "CLIENT_UID") + ", pid " + valueOf(fields, "CLIENT_PID") +
           " (" + valueOf(fields, "CLIENT_EXE") + ")";
}

constexpr const char* kUntrusted = "网络助手拒绝了未授权客户端";
constexpr const char* kEnableFailed = "系统代理设置失败";
// A restore whose desktop could not be put back: the store is back, the desktop is owed.
constexpr const char* kRestoreFailed = "无法恢复系统代理";
// One refusal per user and minute reaches the log, however many programs or names they use.
constexpr std::chrono::seconds kRefusalInterval{60};
// So many users refused within a minute, and older entries go; past it, further users share one.
constexpr std::size_t kRefusalsKept = 256;
constexpr uid_t kSharedRefusals = static_cast<uid_t>(-1);
// Error events one user can cause: a burst of 10, then one every 6 s. The requirement file's
// events have a budget of the same size.
constexpr double kErrorBurst = 10;
constexpr std::chrono::seconds kErrorRefill{6};
// Text a user controls (a path, a reason their agent gave) costs the log at most this per value;
// every other value and the message have a bound of their own, past anything the daemon writes
// but the full list of services.
constexpr std::size_t kUserText = 256;
constexpr std::size_t kValueLimit = 1024;
constexpr std::size_t kMessageLimit = 2048;
// A message names so many services, and counts the rest.
constexpr std::size_t kServicesNamed = 3;
constexpr std::size_t kServiceNameLimit = 64;
// A desktop restore that failed is tried again after 1 s, then after twice as long each time, up
// to 5 min; the timer looks once a second whether the user's bus has appeared meanwhile.
constexpr std::chrono::seconds kFirstDesktopRetry{1};
constexpr std::chrono::seconds kLastDesktopRetry{300};
constexpr std::chrono::seconds kDesktopTickInterval{1};

std::shared_ptr<DesktopProxy> machineDesktop(std::shared_ptr<RecoveryEvents> events) {
    const std::filesystem::path state = ProxyHelperConstants::stateDirectory;
    return std::make_shared<DesktopProxy>(
        std::make_shared<platform::desktop::AgentDesktopSettings>(),
        state / "desktop-recovery.plist", platform::netprefs::StorePaths{}.running, "/run/user",
        std::move(events));
}

// An empty name is replaced before it is appended, so it stays visible: "a" and "" give "a,(no
// identifier)". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name.empty() ? "(no identifier)" : name;
    }
    return out;
}

// "wired, wifi, usb and 997 more": the event's field carries them all.
std::string namedServices(const std::vector<std::string>& names) {
    std::string out;
    const std::size_t named = std::min(names.size(), kServicesNamed);
    for (std::size_t i = 0; i < named; ++i) {
        if (i) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i].empty() ? "(no identifier)"
                                : platform::log::bounded(names[i], kServiceNameLimit);
    }
    if (names.size() > named) out += " and " + std::to_string(names.size() - named) + " more";
    return out;
}

// An error as the log tells it: the client's message, the cause in English, the errno.
struct Failure {
    std::string error;
    std::string detail;
    std::optional<int> errnum;
};

// The errno of a platform error, or of one nested in a ClientError (throwWithCause).
std::optional<int> errnoOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        const auto& category = e.code().category();
        if (category == std::generic_category() || category == std::system_category())
            return e.code().value();
    } catch (const std::exception& e) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        if (nested && nested->nested_ptr()) return errnoOf(nested->nested_ptr());
    } catch (...) {
    }
    return std::nullopt;
}

Failure failureOf(const std::exception_ptr& error) {
    Failure failure;
    try {
        std::rethrow_exception(error);
    } catch (const ClientError& e) {
        failure.error = e.message();
        failure.detail = e.cause();
    } catch (const std::exception& e) {
        failure.error = e.what();
        failure.detail = e.what();
    } catch (...) {
        failure.error = "unknown error";
    }
    failure.error = platform::log::bounded(failure.error, kUserText);
    failure.detail = platform::log::bounded(failure.detail, kUserText);
    failure.errnum = errnoOf(error);
    return failure;
}

// ERROR (what the client is told), DETAIL (the cause) and journald's ERRNO when known.
void addFailure(std::vector<Field>& fields, const Failure& failure) {
    fields.push_back({"ERROR", failure.error});
    if (!failure.detail.empty()) fields.push_back({"DETAIL", failure.detail});
    if (failure.errnum) fields.push_back({"ERRNO", std::to_string(*failure.errnum)});
}

// For the message: the cause, then what the client was told.
std::string failureText(const Failure& failure) {
    if (failure.detail.empty() || failure.detail == failure.error) return failure.error;
    return failure.detail + " (" + failure.error + ")";
}

// Rethrows to reach the message, so a catch-all handler can pass std::current_exception() and
// still log what went wrong.
std::string text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The names are string literals, so the pointer stays valid when a queued desktop task uses it
// later.
const char* causeName(Helper::Cause cause) {
    switch (cause) {
        case Helper::Cause::ownerExited:
            return "owner-exited";
        case Helper::Cause::ownerUntrusted:
            return "owner-untrusted";
        case Helper::Cause::coreNotListening:
            return "core-not-listening";
        case Helper::Cause::consoleUserChanged:
            return "console-user-changed";
        case Helper::Cause::stopSignal:
            return "stop-signal";
        case Helper::Cause::startupRecovery:
            return "startup-recovery";
        case Helper::Cause::ownerRequest:
            return "owner-request";
        case Helper::Cause::enableFailed:
            return "enable-failed";
    }
    return "unknown";
}

}  // namespace

Helper::Helper(std::shared_ptr<ProxyPreferencesAccess> preferences, TrustCheck trustCheck,
               CoreReady coreReady, std::filesystem::path runningState,
               std::shared_ptr<DesktopProxy> desktop, std::shared_ptr<platform::log::Log> log,
               platform::dispatch::Clock clock)
    : desktop_(std::move(desktop)),
      log_(log ? std::move(log) : std::make_shared<platform::log::JournalLog>()),
      now_(clock ? std::move(clock) : platform::dispatch::steadyClock()),
      trustCheck_(std::move(trustCheck)),
      coreReady_(coreReady ? std::move(coreReady) : ownLoopbackProbe()),
      runningState_(std::move(runningState)) {
    if (!preferences) {
        auto events = std::make_shared<RecoveryLog>(log_);
        if (!desktop_) desktop_ = machineDesktop(events);
        preferences = std::make_shared<ProxyPreferences>(ProxyHelperConstants::stateDirectory,
                                                         std::move(events));
    }
    preferences_ = std::move(preferences);
    trust_.observeRequirement([this](const auto& state) { return requirementRead(state); });
}

Helper::Helper(std::shared_ptr<ProxyPreferencesAccess> preferences, ClientTrust trust,
               CoreReady coreReady, std::filesystem::path runningState,
               std::shared_ptr<DesktopProxy> desktop, std::shared_ptr<platform::log::Log> log,
               platform::dispatch::Clock clock)
    : Helper(std::move(preferences), TrustCheck{}, std::move(coreReady), std::move(runningState),
             std::move(desktop), std::move(log), std::move(clock)) {
    trust_ = std::move(trust);
    trust_.observeRequirement([this](const auto& state) { return requirementRead(state); });
}

Helper::~Helper() {
    closing_ = true;
    // Each queue's tasks read its timer; it goes on its queue.
    const auto stop = [this] {
        monitor_.reset();
        requirementWatch_.reset();
    };
    if (queue_.isCurrent())
        stop();
    else
        queue_.sync(stop);
    stopDesktopTimers();
}

// A queue for each user keeps the desktop steps of that user in order, while a slow step holds up
// neither another user nor the operations queue.
Helper::UserDesktop::UserDesktop(uid_t user)
    : uid(user), queue("com.marrowlink.network-helper.desktop." + std::to_string(user)) {}

// Creates the user's entry on first use. Tasks and timers capture the returned reference, which
// stays valid as the map grows because each entry is allocated separately. Call it on the
// operations queue, where userDesktops reads the same map.
Helper::UserDesktop& Helper::desktopOf(uid_t uid) {
    auto& user = desktops_[uid];
    if (!user) user = std::make_unique<UserDesktop>(uid);
    return *user;
}

// Copies the pointers on the operations queue so that callers can then wait on each user's queue.
// Don't call it from a user's queue: the operations queue may be waiting for that queue at the
// time, and the two would block each other.
std::vector<Helper::UserDesktop*> Helper::userDesktops() {
    std::vector<UserDesktop*> users;
    const auto collect = [&] {
        for (auto& [uid, user] : desktops_)
            users.push_back(user.get());
    };
    if (queue_.isCurrent())
        collect();
    else
        queue_.sync(collect);
    return users;
}

// A timer is created, armed and destroyed on its user's queue, so the reset needs no lock. The
// sync also waits for the steps queued before it.
void Helper::stopDesktopTimers() {
    for (UserDesktop* user : userDesktops())
        user->queue.sync([user] { user->timer.reset(); });
}

// The empty task returns once the steps queued before it have run. An undo that such a step posted
// to the operations queue is not waited for.
void Helper::settleDesktops() {
    for (UserDesktop* user : userDesktops())
        user->queue.sync([] {});
}

bool Helper::shouldAcceptNewConnection(platform::ipc::NewConnection& connection) {
    auto peer = std::make_shared<ClientTrust::Client>(connection.processIdentifier(),
                                                      connection.effectiveUserIdentifier());
    if (!trusted(*peer)) {
        // Another start of this daemon asking whether the socket is still served (gone again
        // by now, as a rule): that start tells its own story. Root is never a client anyway.
        bool ownProbe = false;
        if (peer->uid() == 0) {
            const auto exe = platform::proc::executablePath(peer->pid());
            ownProbe = !exe || exe == platform::proc::executablePath(::getpid());
        }
        if (!ownProbe) refused(*peer, "untrusted");
        return false;
    }
    connection.setExportedInterface(
        {ProxyHelperProtocol::interfaceName, ProxyHelperProtocol::requestSelector});
    auto session = std::make_shared<ClientSession>(*this, std::move(peer));
    connection.setExportedObject([session](std::string command, platform::ipc::Reply reply) {
        session->request(std::move(command), std::move(reply));
    });
    connection.resume();
    return true;
}

bool Helper::mayConnect(uid_t uid) noexcept {
    // Root is never turned away here; with a trust check of its own, that check alone decides,
    // on the decision threads.
    if (uid == 0 || trustCheck_) return true;
    try {
        if (uid == trust_.consoleUID()) return true;
    } catch (...) {
        return true;  // the full decision still refuses it
    }
    // The process is not looked at here (the connection is not even counted yet): the user as a
    // whole is what the event names.
    try {
        unsigned suppressed = 0;
        if (!shouldLogRefusal(uid, suppressed)) return false;
        const std::string user = std::to_string(uid);
        log(ids::refused, Priority::warning,
            "refused a connection of uid " + user + ", which is not the console user",
            {{"CLIENT_UID", user},
             {"REASON", "not-console-user"},
             {"SUPPRESSED", std::to_string(suppressed)}});
    } catch (...) {
        // Logging never decides a connection.
    }
    return false;
}

void Helper::perform(const std::string& command, pid_t pid, uid_t uid) {
    perform(command, std::make_shared<ClientTrust::Client>(pid, uid));
}

void Helper::perform(const std::string& command, const std::shared_ptr<ClientTrust::Client>& peer) {
    if (auto step = performStore(command, peer)) queueDesktopStep(*step, nullptr);
}

void Helper::request(const std::string& command, const std::shared_ptr<ClientTrust::Client>& peer,
                     ProxyHelperProtocol::Reply reply) {
    std::optional<DesktopStep> step;
    try {
        step = performStore(command, peer);
    } catch (...) {
        reply(text(std::current_exception()));
        return;
    }
    if (step)
        queueDesktopStep(*step, std::move(reply));
    else
        reply(std::nullopt);
}

void Helper::queueDesktopStep(const DesktopStep& step, ProxyHelperProtocol::Reply reply) {
    switch (step.kind) {
        case DesktopStep::Kind::enable:
            queueDesktopEnable(step, std::move(reply));
            return;
        case DesktopStep::Kind::restore:
            queueDesktopRestore(step.uid, Cause::ownerRequest, std::move(reply));
            return;
        case DesktopStep::Kind::owedRestore:
            queueDesktopRestore(step.uid, Cause::ownerRequest, std::move(reply), true);
            return;
    }
}

std::optional<Helper::DesktopStep> Helper::performStore(
    const std::string& command, const std::shared_ptr<ClientTrust::Client>& peer) {
    struct UpdateMonitor {
        Helper& helper;
        ~UpdateMonitor() { helper.updateMonitor(); }
    } const updateMonitor{*this};
    const pid_t pid = peer->pid();
    const uid_t uid = peer->uid();
    if (!trusted(*peer)) {
        refused(*peer, "untrusted");
        throw ClientError(kUntrusted);
    }
    if (command == "ping") return std::nullopt;

    if (const auto port = LocalProxy::enablePort(command)) {
        if (!coreReady_(*port, uid)) throw ClientError("本地代理尚未就绪，请重新连接");
        // Enabling is owned by the process alone; the user ID is only recorded.
        if (session_.ownerPID && *session_.ownerPID != pid) {
            refused(*peer, "another-owner");
            throw ClientError("另一 Marrowlink 实例正在使用系统代理");
        }
        session_.ownerPID = pid;
        session_.ownerUID = uid;
        owner_ = peer;
        // Read now: once the owner has exited its executable can no longer be named.
        ownerExe_ = platform::proc::executablePath(pid).value_or("unknown");
        session_.activePort = *port;
        session_.recovering = true;
        ++generation_;
        publishState();
        ProxyPreferencesAccess::Services services;
        try {
            services = preferences_->enable(*port, uid);
        } catch (...) {
            // The restore stays owed.
            owedCause_ = Cause::enableFailed;
            const Failure failure = failureOf(std::current_exception());
            auto fields = clientFields(pid, uid);
            fields.push_back({"OPERATION", "enable"});
            addFailure(fields, failure);
            fields.push_back({"CAUSE", "store"});
            std::string message = "could not point the system proxy at the local proxy for " +
                                  clientText(fields) + ": " + failureText(failure);
            log(ids::failed, Priority::error, std::move(message), std::move(fields));
            throw;
        }
        session_.recovering = false;
        restoreFailures_ = 0;
        publishState();
        auto fields = clientFields(pid, uid);
        fields.push_back({"PORT", std::to_string(*port)});
        fields.push_back({"SERVICES", joined(services)});
        std::string message = "pointed the system proxy at 127.0.0.1:" + std::to_string(*port) +
                              " for " + clientText(fields) +
                              "; services: " + namedServices(services);
        log(ids::enabled, Priority::notice, std::move(message), std::move(fields));
        if (!desktop_) return std::nullopt;
        return DesktopStep{DesktopStep::Kind::enable, uid, *port, generation_};
    }

    if (command == "restore") {
        const bool mayRestore =
            !session_.ownerPID || (*session_.ownerPID == pid && session_.ownerUID == uid);
        if (!mayRestore) {
            refused(*peer, "not-owner");
            throw ClientError("不能修改其他用户的代理会话");
        }
        const bool owned = restoreStore(Cause::ownerRequest).has_value();
        if (!desktop_) return std::nullopt;
        // The owner's desktop is put back before the reply; anyone else's reply says whether a
        // desktop restore of theirs is still owed.
        return DesktopStep{owned ? DesktopStep::Kind::restore : DesktopStep::Kind::owedRestore,
                           uid};
    }

    throw ClientError("不支持的网络助手操作");
}

// Has three outcomes: true when the peer is trusted, an exception when it is refused, and false
// when nothing could be decided without hashing. After false the caller must queue the ping as an
// ordinary request.
bool Helper::pingWithoutVerifying(ClientTrust::Client& peer) const {
    // Nothing for the monitor to update: a ping changes no state.
    const std::optional<bool> verdict =
        trustCheck_ ? trusted(peer) : trust_.trustedWithoutVerifying(peer);
    if (!verdict) return false;
    if (!*verdict) {
        refused(peer, "untrusted");
        throw ClientError(kUntrusted);
    }
    return true;
}

void Helper::restoreAndClear(Cause cause) {
    if (const auto owner = restoreStore(cause)) queueDesktopRestore(*owner, cause);
}

std::optional<uid_t> Helper::restoreStore(Cause cause) {
    session_.recovering = true;
    publishState();
    ProxyPreferencesAccess::Services services;
    try {
        services = preferences_->restore();
    } catch (...) {
        noteRestoreFailure(cause, std::current_exception());
        throw;
    }
    const std::optional<uid_t> ownerUID = session_.ownerUID;
    if (ownerUID || !services.empty()) {
        std::vector<Field> fields{{"CAUSE", causeName(cause)}};
        if (!services.empty()) fields.push_back({"SERVICES", joined(services)});
        if (session_.ownerPID && ownerUID) {
            auto owner = clientFields(*session_.ownerPID, *ownerUID, ownerExe_);
            fields.insert(fields.end(), owner.begin(), owner.end());
        }
        // An enable that failed before it changed anything leaves nothing to put back.
        std::string message =
            services.empty()
                ? std::string("released the session; the system proxy had not been changed (") +
                      causeName(cause) + ")"
                : std::string("restored the system proxy (") + causeName(cause) +
                      "); services: " + namedServices(services);
        if (session_.ownerPID && ownerUID) message += "; owner: " + clientText(fields);
        log(ids::restored, services.empty() ? Priority::info : Priority::notice, std::move(message),
            std::move(fields));
    }
    session_ = Session{};
    owner_.reset();
    ++generation_;
    restoreFailures_ = 0;
    publishState();
    return ownerUID;
}

// The first failure is logged as such; while the restore stays owed, so is that, at widening
// intervals (after 1, 2, 4, 8, ... failed attempts).
void Helper::noteRestoreFailure(Cause cause, const std::exception_ptr& error) {
    const Failure failure = failureOf(error);
    owedCause_ = cause;
    ++restoreFailures_;
    if (restoreFailures_ == 1) {
        std::vector<Field> fields{{"OPERATION", "restore"}};
        addFailure(fields, failure);
        fields.push_back({"CAUSE", causeName(cause)});
        log(ids::failed, Priority::error,
            std::string("could not restore the system proxy (") + causeName(cause) +
                "): " + failureText(failure),
            std::move(fields));
    }
    if ((restoreFailures_ & (restoreFailures_ - 1)) == 0) {
        std::vector<Field> fields;
        addFailure(fields, failure);
        fields.push_back({"CAUSE", causeName(cause)});
        fields.push_back({"FAILURES", std::to_string(restoreFailures_)});
        log(ids::restoreOwed, Priority::warning,
            "the system proxy still points at the local proxy after " +
                std::to_string(restoreFailures_) +
                " failed restore(s); retrying: " + failureText(failure),
            std::move(fields));
    }
}

void Helper::queueDesktopEnable(DesktopStep step, ProxyHelperProtocol::Reply reply) {
    if (closing_) {
        if (reply) reply(std::nullopt);
        return;
    }
    UserDesktop& user = desktopOf(step.uid);
    user.queue.async([this, &user, step, reply = std::move(reply)]() mutable {
        std::optional<std::string> failure;
        Failure why;  // for the log: the cause beside what the client is told
        try {
            const auto outcome = desktop_->enable(step.uid, step.port);
            // The user's journal, if any, now belongs to the live session.
            user.retry.reset();
            updateDesktopTimer(user);
            if (!outcome.targets.empty())
                log(ids::desktopEnabled, Priority::info,
                    "pointed the desktop proxy of uid " + std::to_string(step.uid) +
                        " at 127.0.0.1:" + std::to_string(step.port) + " (" +
                        joined(outcome.targets) + ")",
                    {{"USER_UID", std::to_string(step.uid)},
                     {"TARGET", joined(outcome.targets)},
                     {"PORT", std::to_string(step.port)}});
        } catch (const std::exception& e) {
            failure = e.what();
            why = failureOf(std::current_exception());
            // A desktop step's own failure names its targets, and its reason says it all.
            const auto* stepError = dynamic_cast<const DesktopStepError*>(&e);
            std::vector<Field> fields{{"USER_UID", std::to_string(step.uid)}};
            if (stepError) fields.push_back({"TARGET", joined(stepError->targets())});
            addFailure(fields, why);
            fields.push_back({"OPERATION", "enable"});
            log(ids::desktopFailed, Priority::error,
                "could not point the desktop proxy of uid " + std::to_string(step.uid) +
                    " at the local proxy: " + (stepError ? why.detail : failureText(why)),
                std::move(fields));
        }
        if (!failure) {
            if (reply) reply(std::nullopt);
            return;
        }
        // Nothing may stay changed: the store goes back while that enable's owner still owns it.
        queue_.async([this, step, failure, why, reply = std::move(reply)] {
            if (generation_ == step.generation) {
                std::vector<Field> fields{{"OPERATION", "enable"}};
                addFailure(fields, why);
                fields.push_back({"CAUSE", "desktop"});
                fields.push_back({"CLIENT_UID", std::to_string(step.uid)});
                log(ids::failed, Priority::error,
                    "undid the system proxy's enable: the desktop step failed: " + failureText(why),
                    std::move(fields));
                try {
                    restoreAndClear(Cause::enableFailed);
                } catch (...) {
                    // Owed: the ticks try again.
                }
                updateMonitor();
            }
            if (reply) reply(failure);
        });
    });
}

void Helper::queueDesktopRestore(uid_t uid, Cause cause, ProxyHelperProtocol::Reply reply,
                                 bool onlyWhenDue) {
    if (!desktop_ || closing_) {
        if (reply) reply(desktop_ ? std::optional<std::string>(kRestoreFailed) : std::nullopt);
        return;
    }
    UserDesktop& user = desktopOf(uid);
    user.queue.async([this, &user, cause, onlyWhenDue, reply = std::move(reply)] {
        // A request never hurries a retry past its backoff.
        if (!onlyWhenDue || (user.retry && now_() >= user.retry->next))
            restoreDesktop(user, causeName(cause), Attempt::scheduled);
        // Said as it is: the store is back either way, and a desktop still owed is retried.
        if (reply) reply(user.retry ? std::optional<std::string>(kRestoreFailed) : std::nullopt);
    });
}

void Helper::restoreDesktop(UserDesktop& userDesktop, const char* cause, Attempt attempt) {
    const uid_t uid = userDesktop.uid;
    const std::string user = std::to_string(uid);
    try {
        const auto outcome = desktop_->restore(uid);
        userDesktop.retry.reset();
        if (outcome.dropped) {
            const std::string reason = platform::log::bounded(outcome.reason, kUserText);
            log(ids::desktopDropped, Priority::warning,
                "dropped the desktop restore owed to uid " + user + ", which has no account",
                {{"USER_UID", user},
                 {"TARGET", joined(outcome.targets)},
                 {"ERROR", reason},
                 {"DETAIL", reason}});
        } else if (!outcome.targets.empty())
            log(ids::desktopRestored, Priority::info,
                "restored the desktop proxy of uid " + user + " (" + joined(outcome.targets) +
                    "; " + cause + ")",
                {{"USER_UID", user}, {"TARGET", joined(outcome.targets)}, {"CAUSE", cause}});
    } catch (...) {
        const auto now = now_();
        const bool first = !userDesktop.retry;
        DesktopRetry& retry = userDesktop.retry ? *userDesktop.retry : userDesktop.retry.emplace();
        if (first || attempt == Attempt::scheduled) {
            retry.delay = first ? kFirstDesktopRetry : std::min(retry.delay * 2, kLastDesktopRetry);
            retry.next = now + retry.delay;
            retry.hurried = false;
        } else {
            retry.hurried = true;  // keeps its step: the next try is when it was due
        }
        retry.last = now;
        retry.bus = desktop_->busPresent(uid);
        const auto retryIn = std::chrono::ceil<std::chrono::seconds>(retry.next - now);
        std::vector<Field> fields{{"USER_UID", user}, {"CAUSE", cause}};
        try {
            throw;
        } catch (const DesktopStepError& e) {
            fields.push_back({"TARGET", joined(e.targets())});
        } catch (...) {
        }
        addFailure(fields, failureOf(std::current_exception()));
        fields.push_back({"OPERATION", "restore"});
        fields.push_back({"RETRY_IN_SECONDS", std::to_string(retryIn.count())});
        std::string message = "could not restore the desktop proxy of uid " + user + ": " +
                              valueOf(fields, "DETAIL") + "; retrying in " +
                              std::to_string(retryIn.count()) + " s";
        log(ids::desktopFailed, Priority::error, std::move(message), std::move(fields));
    }
    updateDesktopTimer(userDesktop);
}

// A bus that appears hurries the retry at most once per backoff step, and never sooner than the
// first step after the last try: a user who makes one appear and vanish at will gains nothing
// over the backoff but that one try per step.
void Helper::desktopTick(UserDesktop& user) {
    if (user.retry) {
        const bool bus = desktop_->busPresent(user.uid);
        const bool appeared = bus && !user.retry->bus;
        user.retry->bus = bus;
        const auto now = now_();
        if (now >= user.retry->next)
            restoreDesktop(user, "retry", Attempt::scheduled);
        else if (appeared && !user.retry->hurried && now - user.retry->last >= kFirstDesktopRetry)
            restoreDesktop(user, "retry", Attempt::hurried);
    }
    updateDesktopTimer(user);
}

// Runs one tick for each known user on that user's queue and returns when all are done.
void Helper::desktopTick() {
    for (UserDesktop* user : userDesktops())
        user->queue.sync([this, user] { desktopTick(*user); });
}

void Helper::updateDesktopTimer(UserDesktop& user) {
    if (!user.retry) {
        // Disarmed and not destroyed, because this also runs inside the timer's own handler, by
        // way of desktopTick.
        if (user.timer) user.timer->disarm();
        return;
    }
    if (!user.timer)
        user.timer = std::make_unique<platform::dispatch::TimerSource>(
            user.queue, kDesktopTickInterval, kDesktopTickInterval,
            [this, &user] { desktopTick(user); });
    else
        user.timer->arm(kDesktopTickInterval);
}

// Lists the users with a failed restore behind them. Asking on each user's queue lets the steps
// queued earlier finish first, so their results are counted.
std::vector<uid_t> Helper::desktopRestoresOwed() {
    std::vector<uid_t> users;
    for (UserDesktop* user : userDesktops())
        user->queue.sync([&] {
            if (user->retry) users.push_back(user->uid);
        });
    return users;
}

bool Helper::shouldLogRefusal(uid_t uid, unsigned& suppressed) const {
    const auto now = now_();
    std::lock_guard lock(refusalsMutex_);
    // Users whose count of refusals not logged is still owed stay, so that it is told.
    if (refusals_.size() >= kRefusalsKept)
        std::erase_if(refusals_, [&](const auto& entry) {
            return entry.second.suppressed == 0 && now - entry.second.logged >= kRefusalInterval;
        });
    // Full of recent ones: further users share one entry.
    if (refusals_.size() >= kRefusalsKept && !refusals_.contains(uid)) uid = kSharedRefusals;
    auto [entry, fresh] = refusals_.try_emplace(uid);
    Refusals& r = entry->second;
    if (!fresh && now - r.logged < kRefusalInterval && r.requirement == requirementChanges_) {
        ++r.suppressed;
        return false;
    }
    suppressed = r.suppressed;
    r = Refusals{now, 0, requirementChanges_};
    return true;
}

void Helper::refused(ClientTrust::Client& client, const char* reason) const {
    unsigned suppressed = 0;
    if (!shouldLogRefusal(client.uid(), suppressed)) return;
    auto fields = clientFields(client.pid(), client.uid());
    fields.push_back({"REASON", reason});
    std::string message = std::string("refused a client (") + reason + "): " + clientText(fields);
    if (const std::string why = platform::log::bounded(client.refusal(), kUserText); !why.empty()) {
        fields.push_back({"DETAIL", why});
        message += ": " + why;
    }
    fields.push_back({"SUPPRESSED", std::to_string(suppressed)});
    if (suppressed) message += " (" + std::to_string(suppressed) + " more not logged)";
    log(ids::refused, Priority::warning, std::move(message), std::move(fields));
}

std::vector<Field> Helper::clientFields(pid_t pid, uid_t uid, std::string exe) {
    if (exe.empty()) exe = platform::proc::executablePath(pid).value_or("unknown");
    return {{"CLIENT_UID", std::to_string(uid)},
            {"CLIENT_PID", std::to_string(pid)},
            {"CLIENT_EXE", platform::log::bounded(exe, kUserText)}};
}

bool Helper::errorBudgetAllows(uid_t uid, unsigned& dropped) const {
    const auto now = now_();
    std::lock_guard lock(refusalsMutex_);
    // Users whose budget is full again owe nothing: forgotten, so the table stays small.
    if (errorBudgets_.size() >= kRefusalsKept)
        std::erase_if(errorBudgets_, [&](const auto& entry) {
            return entry.second.dropped == 0 &&
                   now - entry.second.refilled >= kErrorRefill * static_cast<int>(kErrorBurst);
        });
    if (errorBudgets_.size() >= kRefusalsKept && !errorBudgets_.contains(uid))
        uid = kSharedRefusals;
    auto [entry, fresh] = errorBudgets_.try_emplace(uid, ErrorBudget{kErrorBurst, now, 0});
    return spend(entry->second, now, dropped);
}

bool Helper::spend(ErrorBudget& budget, std::chrono::steady_clock::time_point now,
                   unsigned& dropped) {
    const std::chrono::duration<double> elapsed = now - budget.refilled;
    budget.tokens = std::min(kErrorBurst, budget.tokens + elapsed / kErrorRefill);
    budget.refilled = now;
    if (budget.tokens < 1) {
        ++budget.dropped;
        return false;
    }
    budget.tokens -= 1;
    dropped = budget.dropped;
    budget.dropped = 0;
    return true;
}

void Helper::watchRequirement() {
    try {
        requirementWatch_ = std::make_unique<platform::fs::NameWatcher>(
            trust_.requirementFile(),
            [this] {
                trust_.checkRequirement();
                // A state the budget holds back is offered again once a token is back.
                std::lock_guard lock(refusalsMutex_);
                return !requirementHeld_;
            },
            kErrorRefill);
    } catch (const std::system_error&) {
        // Its directory cannot be watched (not there yet, no inotify left): the file is read
        // at each client's decision all the same, and told then.
    }
}

bool Helper::requirementRead(const ClientTrust::RequirementState& state) const {
    unsigned dropped = 0;
    {
        std::lock_guard lock(refusalsMutex_);
        // Said once per state; the first read that finds it in place says nothing.
        const bool quiet = requirementTold_ ? *requirementTold_ == state : state.reason.empty();
        // A state held back and then replaced before it could be told is counted, once.
        if (requirementHeld_ && *requirementHeld_ != state) {
            ++requirementSkipped_;
            requirementHeld_.reset();
        }
        if (quiet) return true;
        const auto now = now_();
        if (!requirementBudget_) requirementBudget_ = ErrorBudget{kErrorBurst, now, 0};
        // Over budget, the state is told at a later read, once the budget allows.
        unsigned spent = 0;
        if (!spend(*requirementBudget_, now, spent)) {
            requirementHeld_ = state;
            return false;
        }
        requirementHeld_.reset();
        dropped = std::exchange(requirementSkipped_, 0);
        requirementTold_ = state;
        ++requirementChanges_;
    }
    const std::string file = platform::log::bounded(state.file.string(), kUserText);
    const std::string detail = platform::log::bounded(state.detail, kUserText);
    std::vector<Field> fields{{"REQUIREMENT_FILE", file}};
    std::string message;
    if (state.reason.empty()) {
        message =
            "the client requirement " + file + " is in place; clients that meet it are served";
    } else {
        message = "no client can be served: the client requirement cannot be used (" +
                  state.reason + "): " + detail;
        fields.push_back({"REASON", state.reason});
        fields.push_back({"DETAIL", detail});
        if (state.error) fields.push_back({"ERRNO", std::to_string(state.error)});
    }
    if (dropped) {
        fields.push_back({"SUPPRESSED", std::to_string(dropped)});
        message += " (" + std::to_string(dropped) + " changes before it not logged)";
    }
    log(state.reason.empty() ? ids::requirementInPlace : ids::requirementUnusable,
        state.reason.empty() ? Priority::notice : Priority::error, std::move(message),
        std::move(fields));
    return true;
}

void Helper::log(std::string_view id, Priority priority, std::string message,
                 std::vector<Field> fields, std::source_location where) const {
    if (priority <= Priority::error) {
        std::string user = valueOf(fields, "CLIENT_UID");
        if (user.empty()) user = valueOf(fields, "USER_UID");
        uid_t uid = 0;
        const auto [end, error] = std::from_chars(user.data(), user.data() + user.size(), uid);
        if (error == std::errc() && end == user.data() + user.size() && !user.empty()) {
            unsigned dropped = 0;
            if (!errorBudgetAllows(uid, dropped)) return;
            if (dropped) {
                fields.push_back({"SUPPRESSED", std::to_string(dropped)});
                message += " (" + std::to_string(dropped) +
                           " earlier error events of this user not logged)";
            }
        }
    }
    for (auto& field : fields)
        if (field.name != "SERVICES")
            field.value = platform::log::bounded(field.value, kValueLimit);
    log_->write(
        {id, priority, platform::log::bounded(message, kMessageLimit), std::move(fields), where});
}

// A restore is owed while `recovering` holds: a change is under way, or the journal is on disk
// with no live owner behind it (a failed enable or restore, or one left from before a start).
void Helper::publishState() noexcept {
    // published_ is set only after a successful write. A failed one leaves the two different, so
    // the next call writes again, while an unchanged session costs no file access.
    if (published_ == session_) return;
    try {
        using platform::plist::Value;
        // Stays empty without an owner, so that the Owner entry carries no value.
        std::optional<Value> owner;
        if (session_.ownerPID && session_.ownerUID) {
            owner = Value::dictionary();
            owner->set("UID", Value::integer(*session_.ownerUID));
            owner->set("PID", Value::integer(*session_.ownerPID));
            if (session_.activePort) owner->set("Port", Value::integer(*session_.activePort));
        }
        // One replacement, so that a reader never sees the owner and the owed restore disagree.
        std::vector<platform::netprefs::RunningEntry> entries;
        entries.push_back({RunningState::ownerKey, std::move(owner)});
        entries.push_back({RunningState::restoreOwedKey, Value::boolean(session_.recovering)});
        platform::netprefs::updateRunningState(runningState_, std::move(entries));
        published_ = session_;
    } catch (...) {
        // Dropped; the next tick or change of the session tries again.
    }
}

// The temporary Client holds nothing over to the next call, so each call looks the process up by
// its pid again.
bool Helper::trusted(pid_t pid, uid_t uid) const noexcept {
    ClientTrust::Client client(pid, uid);
    return trusted(client);
}

// A trust check given to the constructor replaces trust_ altogether, and an exception from it
// counts as a refusal.
bool Helper::trusted(ClientTrust::Client& client) const noexcept {
    if (!trustCheck_) return trust_.trusted(client);
    try {
        return trustCheck_(client.pid(), client.uid());
    } catch (...) {
        return false;
    }
}

// Asks trust_ even when a separate trust check makes the decisions.
uid_t Helper::consoleUID() const {
    return trust_.consoleUID();
}
