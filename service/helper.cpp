#include "service/helper.h"

#include "model/client_error.h"
#include "proxy/proxy_preferences.h"
#include "service/client_session.h"
#include "proxy/local_proxy.h"

namespace {
// Where the recovery journal lives.
constexpr const char* stateDirectory = "/Library/Application Support/Marrowlink/NetworkState";
}  // namespace

Helper::Helper(std::shared_ptr<ProxyPreferencesAccess> preferences, TrustCheck trustCheck,
               CoreReady coreReady)
    : preferences_(preferences ? std::move(preferences)
                               : std::make_shared<ProxyPreferences>(stateDirectory)),
      trustCheck_(std::move(trustCheck)),
      coreReady_(coreReady ? std::move(coreReady) : CoreReady(&Helper::localPortReady)) {}

Helper::~Helper() {
    monitor_.reset();
}

bool Helper::shouldAcceptNewConnection(platform::ipc::NewConnection& connection) {
    const pid_t pid = connection.processIdentifier();
    const uid_t uid = connection.effectiveUserIdentifier();
    if (!trusted(pid, uid)) return false;
    connection.setExportedInterface(
        {ProxyHelperProtocol::interfaceName, ProxyHelperProtocol::requestSelector});
    auto session = std::make_shared<ClientSession>(*this, pid, uid);
    connection.setExportedObject([session](std::string command, platform::ipc::Reply reply) {
        session->request(std::move(command), std::move(reply));
    });
    connection.resume();
    return true;
}

void Helper::perform(const std::string& command, pid_t pid, uid_t uid) {
    if (!trusted(pid, uid)) throw ClientError("网络助手拒绝了未授权客户端");
    if (command == "ping") return;

    if (const auto port = LocalProxy::enablePort(command)) {
        if (!coreReady_(*port)) throw ClientError("本地代理尚未就绪，请重新连接");
        // Enabling is owned by the process alone; the user ID is only recorded.
        if (session_.ownerPID && *session_.ownerPID != pid)
            throw ClientError("另一 Marrowlink 实例正在使用系统代理");
        session_.ownerPID = pid;
        session_.ownerUID = uid;
        session_.activePort = *port;
        session_.recovering = true;
        preferences_->enable(*port, uid);  // a failure leaves the restore owed
        session_.recovering = false;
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

// A failed restore throws with the owner fields as they were and `recovering` left true.
void Helper::restoreAndClear() {
    session_.recovering = true;
    preferences_->restore();
    session_ = Session{};
}

bool Helper::trusted(pid_t pid, uid_t uid) const noexcept {
    if (!trustCheck_) return trust_.trusted(pid, uid);
    try {
        return trustCheck_(pid, uid);
    } catch (...) {
        return false;
    }
}

uid_t Helper::consoleUID() const {
    return trust_.consoleUID();
}
