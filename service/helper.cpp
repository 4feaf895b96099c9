#include "service/helper.h"

#include <algorithm>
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
// One refusal per client and minute reaches the log.
constexpr std::chrono::seconds kRefusalInterval{60};
// So many clients refused within a minute, and older entries go.
constexpr std::size_t kRefusalsKept = 256;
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

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name.empty() ? "(no identifier)" : name;
    }
    return out;
}

std::string text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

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
               std::shared_ptr<DesktopProxy> desktop, std::shared_ptr<platform::log::Log> log)
    : desktop_(std::move(desktop)),
      log_(log ? std::move(log) : std::make_shared<platform::log::JournalLog>()),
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
}

Helper::Helper(std::shared_ptr<ProxyPreferencesAccess> preferences, ClientTrust trust,
               CoreReady coreReady, std::filesystem::path runningState,
               std::shared_ptr<DesktopProxy> desktop, std::shared_ptr<platform::log::Log> log)
    : Helper(std::move(preferences), TrustCheck{}, std::move(coreReady), std::move(runningState),
             std::move(desktop), std::move(log)) {
    trust_ = std::move(trust);
}

Helper::~Helper() {
    closing_ = true;
    // Each queue's tasks read its timer; it goes on its queue.
    if (queue_.isCurrent())
        monitor_.reset();
    else
        queue_.sync([this] { monitor_.reset(); });
    stopDesktopTimers();
}

Helper::UserDesktop::UserDesktop(uid_t user)
    : uid(user), queue("com.marrowlink.network-helper.desktop." + std::to_string(user)) {}

Helper::UserDesktop& Helper::desktopOf(uid_t uid) {
    auto& user = desktops_[uid];
    if (!user) user = std::make_unique<UserDesktop>(uid);
    return *user;
}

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

void Helper::stopDesktopTimers() {
    for (UserDesktop* user : userDesktops())
        user->queue.sync([user] { user->timer.reset(); });
}

void Helper::settleDesktops() {
    for (UserDesktop* user : userDesktops())
        user->queue.sync([] {});
}

bool Helper::shouldAcceptNewConnection(platform::ipc::NewConnection& connection) {
    auto peer = std::make_shared<ClientTrust::Client>(connection.processIdentifier(),
                                                      connection.effectiveUserIdentifier());
    if (!trusted(*peer)) {
        refused(*peer, "untrusted");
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
        if (!shouldLogRefusal({uid, ""}, suppressed)) return false;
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
    if (auto step = performStore(command, peer)) queueDesktopEnable(*step, nullptr);
}

void Helper::request(const std::string& command, const std::shared_ptr<ClientTrust::Client>& peer,
                     ProxyHelperProtocol::Reply reply) {
    std::optional<DesktopEnable> step;
    try {
        step = performStore(command, peer);
    } catch (...) {
        reply(text(std::current_exception()));
        return;
    }
    if (step)
        queueDesktopEnable(*step, std::move(reply));
    else
        reply(std::nullopt);
}

std::optional<Helper::DesktopEnable> Helper::performStore(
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
            auto fields = clientFields(pid, uid);
            fields.push_back({"OPERATION", "enable"});
            fields.push_back({"ERROR", text(std::current_exception())});
            fields.push_back({"CAUSE", "store"});
            std::string message =
                "could not point the system proxy at the local proxy: " + valueOf(fields, "ERROR");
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
                              "; services: " + valueOf(fields, "SERVICES");
        log(ids::enabled, Priority::notice, std::move(message), std::move(fields));
        if (!desktop_) return std::nullopt;
        return DesktopEnable{uid, *port, generation_};
    }

    if (command == "restore") {
        const bool mayRestore =
            !session_.ownerPID || (*session_.ownerPID == pid && session_.ownerUID == uid);
        if (!mayRestore) {
            refused(*peer, "not-owner");
            throw ClientError("不能修改其他用户的代理会话");
        }
        restoreAndClear(Cause::ownerRequest);
        return std::nullopt;
    }

    throw ClientError("不支持的网络助手操作");
}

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
    session_.recovering = true;
    publishState();
    ProxyPreferencesAccess::Services services;
    try {
        services = preferences_->restore();
    } catch (...) {
        noteRestoreFailure(cause, text(std::current_exception()));
        throw;
    }
    const std::optional<uid_t> ownerUID = session_.ownerUID;
    if (ownerUID || !services.empty()) {
        std::vector<Field> fields{{"CAUSE", causeName(cause)}, {"SERVICES", joined(services)}};
        if (session_.ownerPID && ownerUID) {
            auto owner = clientFields(*session_.ownerPID, *ownerUID, ownerExe_);
            fields.insert(fields.end(), owner.begin(), owner.end());
        }
        std::string message = std::string("restored the system proxy (") + causeName(cause) +
                              "); services: " + valueOf(fields, "SERVICES");
        if (session_.ownerPID && ownerUID) message += "; owner: " + clientText(fields);
        log(ids::restored, Priority::notice, std::move(message), std::move(fields));
    }
    session_ = Session{};
    owner_.reset();
    ++generation_;
    restoreFailures_ = 0;
    publishState();
    if (ownerUID) queueDesktopRestore(*ownerUID, cause);
}

// The first failure is logged as such; while the restore stays owed, so is that, at widening
// intervals (after 1, 2, 4, 8, ... failed attempts).
void Helper::noteRestoreFailure(Cause cause, const std::string& error) {
    owedCause_ = cause;
    ++restoreFailures_;
    if (restoreFailures_ == 1)
        log(ids::failed, Priority::error,
            std::string("could not restore the system proxy (") + causeName(cause) + "): " + error,
            {{"OPERATION", "restore"}, {"ERROR", error}, {"CAUSE", causeName(cause)}});
    if ((restoreFailures_ & (restoreFailures_ - 1)) == 0)
        log(ids::restoreOwed, Priority::warning,
            "the system proxy still points at the local proxy after " +
                std::to_string(restoreFailures_) + " failed restore(s); retrying: " + error,
            {{"ERROR", error},
             {"CAUSE", causeName(cause)},
             {"FAILURES", std::to_string(restoreFailures_)}});
}

void Helper::queueDesktopEnable(DesktopEnable step, ProxyHelperProtocol::Reply reply) {
    if (closing_) {
        if (reply) reply(std::nullopt);
        return;
    }
    UserDesktop& user = desktopOf(step.uid);
    user.queue.async([this, &user, step, reply = std::move(reply)]() mutable {
        std::optional<std::string> failure;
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
        } catch (const DesktopStepError& e) {
            failure = e.message();
            log(ids::desktopFailed, Priority::error,
                "could not point the desktop proxy of uid " + std::to_string(step.uid) +
                    " at the local proxy: " + e.reason(),
                {{"USER_UID", std::to_string(step.uid)},
                 {"TARGET", joined(e.targets())},
                 {"ERROR", e.reason()},
                 {"OPERATION", "enable"}});
        } catch (const std::exception& e) {
            failure = e.what();
            log(ids::desktopFailed, Priority::error,
                "could not point the desktop proxy of uid " + std::to_string(step.uid) +
                    " at the local proxy: " + e.what(),
                {{"USER_UID", std::to_string(step.uid)},
                 {"ERROR", e.what()},
                 {"OPERATION", "enable"}});
        }
        if (!failure) {
            if (reply) reply(std::nullopt);
            return;
        }
        // Nothing may stay changed: the store goes back while that enable's owner still owns it.
        queue_.async([this, step, failure, reply = std::move(reply)] {
            if (generation_ == step.generation) {
                log(ids::failed, Priority::error,
                    "undid the system proxy's enable: the desktop step failed: " + *failure,
                    {{"OPERATION", "enable"},
                     {"ERROR", *failure},
                     {"CAUSE", "desktop"},
                     {"CLIENT_UID", std::to_string(step.uid)}});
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

void Helper::queueDesktopRestore(uid_t uid, Cause cause) {
    if (!desktop_ || closing_) return;
    UserDesktop& user = desktopOf(uid);
    user.queue.async([this, &user, cause] { restoreDesktop(user, causeName(cause)); });
}

void Helper::restoreDesktop(UserDesktop& userDesktop, const char* cause) {
    const uid_t uid = userDesktop.uid;
    const std::string user = std::to_string(uid);
    try {
        const auto outcome = desktop_->restore(uid);
        userDesktop.retry.reset();
        if (outcome.dropped)
            log(ids::desktopDropped, Priority::warning,
                "dropped the desktop restore owed to uid " + user + ", which has no account",
                {{"USER_UID", user},
                 {"TARGET", joined(outcome.targets)},
                 {"ERROR", outcome.reason}});
        else if (!outcome.targets.empty())
            log(ids::desktopRestored, Priority::info,
                "restored the desktop proxy of uid " + user + " (" + joined(outcome.targets) +
                    "; " + cause + ")",
                {{"USER_UID", user}, {"TARGET", joined(outcome.targets)}, {"CAUSE", cause}});
    } catch (...) {
        const auto now = std::chrono::steady_clock::now();
        const bool first = !userDesktop.retry;
        DesktopRetry& retry = userDesktop.retry ? *userDesktop.retry : userDesktop.retry.emplace();
        retry.delay = first ? kFirstDesktopRetry : std::min(retry.delay * 2, kLastDesktopRetry);
        retry.next = now + retry.delay;
        retry.bus = desktop_->busPresent(uid);
        std::vector<Field> fields{{"USER_UID", user}, {"CAUSE", cause}};
        try {
            throw;
        } catch (const DesktopStepError& e) {
            fields.push_back({"TARGET", joined(e.targets())});
            fields.push_back({"ERROR", e.reason()});
        } catch (...) {
            fields.push_back({"ERROR", text(std::current_exception())});
        }
        fields.push_back({"OPERATION", "restore"});
        fields.push_back({"RETRY_IN_SECONDS", std::to_string(retry.delay.count())});
        std::string message = "could not restore the desktop proxy of uid " + user + ": " +
                              valueOf(fields, "ERROR") + "; retrying in " +
                              std::to_string(retry.delay.count()) + " s";
        log(ids::desktopFailed, Priority::error, std::move(message), std::move(fields));
    }
    updateDesktopTimer(userDesktop);
}

void Helper::desktopTick(UserDesktop& user) {
    if (user.retry) {
        const bool bus = desktop_->busPresent(user.uid);
        const bool appeared = bus && !user.retry->bus;
        user.retry->bus = bus;
        if (appeared || std::chrono::steady_clock::now() >= user.retry->next)
            restoreDesktop(user, "retry");
    }
    updateDesktopTimer(user);
}

void Helper::desktopTick() {
    for (UserDesktop* user : userDesktops())
        user->queue.sync([this, user] { desktopTick(*user); });
}

void Helper::updateDesktopTimer(UserDesktop& user) {
    if (!user.retry) {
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

std::vector<uid_t> Helper::desktopRestoresOwed() {
    std::vector<uid_t> users;
    for (UserDesktop* user : userDesktops())
        user->queue.sync([&] {
            if (user->retry) users.push_back(user->uid);
        });
    return users;
}

bool Helper::shouldLogRefusal(std::pair<uid_t, std::string> key, unsigned& suppressed) const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(refusalsMutex_);
    if (refusals_.size() >= kRefusalsKept)
        std::erase_if(refusals_, [&](const auto& entry) {
            return now - entry.second.logged >= kRefusalInterval;
        });
    // Full of recent ones: the user's further executables share one entry.
    if (refusals_.size() >= kRefusalsKept && !refusals_.contains(key)) key.second = "*";
    auto [entry, fresh] = refusals_.try_emplace(std::move(key));
    Refusals& r = entry->second;
    if (!fresh && now - r.logged < kRefusalInterval) {
        ++r.suppressed;
        return false;
    }
    suppressed = r.suppressed;
    r = Refusals{now, 0};
    return true;
}

void Helper::refused(const ClientTrust::Client& client, const char* reason) const {
    auto fields = clientFields(client.pid(), client.uid());
    unsigned suppressed = 0;
    if (!shouldLogRefusal({client.uid(), valueOf(fields, "CLIENT_EXE")}, suppressed)) return;
    fields.push_back({"REASON", reason});
    fields.push_back({"SUPPRESSED", std::to_string(suppressed)});
    std::string message = std::string("refused a client (") + reason + "): " + clientText(fields);
    log(ids::refused, Priority::warning, std::move(message), std::move(fields));
}

std::vector<Field> Helper::clientFields(pid_t pid, uid_t uid, std::string exe) {
    if (exe.empty()) exe = platform::proc::executablePath(pid).value_or("unknown");
    return {{"CLIENT_UID", std::to_string(uid)},
            {"CLIENT_PID", std::to_string(pid)},
            {"CLIENT_EXE", std::move(exe)}};
}

void Helper::log(std::string_view id, Priority priority, std::string message,
                 std::vector<Field> fields) const {
    log_->write({id, priority, std::move(message), std::move(fields)});
}

// A restore is owed while `recovering` holds: a change is under way, or the journal is on disk
// with no live owner behind it (a failed enable or restore, or one left from before a start).
void Helper::publishState() noexcept {
    if (published_ == session_) return;
    try {
        using platform::plist::Value;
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

bool Helper::trusted(pid_t pid, uid_t uid) const noexcept {
    ClientTrust::Client client(pid, uid);
    return trusted(client);
}

bool Helper::trusted(ClientTrust::Client& client) const noexcept {
    if (!trustCheck_) return trust_.trusted(client);
    try {
        return trustCheck_(client.pid(), client.uid());
    } catch (...) {
        return false;
    }
}

uid_t Helper::consoleUID() const {
    return trust_.consoleUID();
}
