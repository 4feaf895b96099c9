#include "service/helper.h"

#include "model/client_error.h"
#include "proxy/local_proxy.h"
#include "proxy/proxy_preferences.h"
#include "proxy/running_state.h"
#include "service/client_session.h"
#include "service/proxy_helper_constants.h"

Helper::Helper(std::shared_ptr<ProxyPreferencesAccess> preferences, TrustCheck trustCheck,
               CoreReady coreReady, std::filesystem::path runningState)
    : preferences_(preferences
                       ? std::move(preferences)
                       : std::make_shared<ProxyPreferences>(ProxyHelperConstants::stateDirectory)),
      trustCheck_(std::move(trustCheck)),
      coreReady_(coreReady ? std::move(coreReady) : ownLoopbackProbe()),
      runningState_(std::move(runningState)) {}

Helper::Helper(std::shared_ptr<ProxyPreferencesAccess> preferences, ClientTrust trust,
               CoreReady coreReady, std::filesystem::path runningState)
    : Helper(std::move(preferences), TrustCheck{}, std::move(coreReady), std::move(runningState)) {
    trust_ = std::move(trust);
}

Helper::~Helper() {
    // The queue's tasks read the monitor; it goes on the queue.
    if (queue_.isCurrent())
        monitor_.reset();
    else
        queue_.sync([this] { monitor_.reset(); });
}

bool Helper::shouldAcceptNewConnection(platform::ipc::NewConnection& connection) {
    auto peer = std::make_shared<ClientTrust::Client>(connection.processIdentifier(),
                                                      connection.effectiveUserIdentifier());
    if (!trusted(*peer)) return false;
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
        return uid == trust_.consoleUID();
    } catch (...) {
        return true;  // the full decision still refuses it
    }
}

void Helper::perform(const std::string& command, pid_t pid, uid_t uid) {
    perform(command, std::make_shared<ClientTrust::Client>(pid, uid));
}

void Helper::perform(const std::string& command, const std::shared_ptr<ClientTrust::Client>& peer) {
    struct UpdateMonitor {
        Helper& helper;
        ~UpdateMonitor() { helper.updateMonitor(); }
    } const updateMonitor{*this};
    const pid_t pid = peer->pid();
    const uid_t uid = peer->uid();
    if (!trusted(*peer)) throw ClientError("网络助手拒绝了未授权客户端");
    if (command == "ping") return;

    if (const auto port = LocalProxy::enablePort(command)) {
        if (!coreReady_(*port, uid)) throw ClientError("本地代理尚未就绪，请重新连接");
        // Enabling is owned by the process alone; the user ID is only recorded.
        if (session_.ownerPID && *session_.ownerPID != pid)
            throw ClientError("另一 Marrowlink 实例正在使用系统代理");
        session_.ownerPID = pid;
        session_.ownerUID = uid;
        owner_ = peer;
        session_.activePort = *port;
        session_.recovering = true;
        publishState();
        preferences_->enable(*port, uid);  // a failure leaves the restore owed
        session_.recovering = false;
        publishState();
        return;
    }

    if (command == "restore") {
        const bool mayRestore =
            !session_.ownerPID || (*session_.ownerPID == pid && session_.ownerUID == uid);
        if (!mayRestore) throw ClientError("不能修改其他用户的代理会话");
        restoreAndClear();
        return;
    }

    throw ClientError("不支持的网络助手操作");
}

bool Helper::pingWithoutVerifying(ClientTrust::Client& peer) const {
    // Nothing for the monitor to update: a ping changes no state.
    const std::optional<bool> verdict =
        trustCheck_ ? trusted(peer) : trust_.trustedWithoutVerifying(peer);
    if (!verdict) return false;
    if (!*verdict) throw ClientError("网络助手拒绝了未授权客户端");
    return true;
}

// A failed restore throws with the owner fields as they were and `recovering` left true.
void Helper::restoreAndClear() {
    session_.recovering = true;
    publishState();
    preferences_->restore();
    session_ = Session{};
    owner_.reset();
    publishState();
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
