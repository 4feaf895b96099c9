#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs/files.h"
#include "platform/netprefs/network_preferences.h"

namespace platform::netprefs::testing {

// Test support: a fresh temporary directory for a store, its lock file and its running state,
// removed with everything in it.
class ScratchStore {
  public:
    ScratchStore() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "marrowlink-store-XXXXXX");
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        dir_ = tmpl;
        paths_ = {dir_ / "network-services.plist", dir_ / "network-services.lock",
                  dir_ / "run" / "proxies.plist"};
    }
    ScratchStore(const ScratchStore&) = delete;
    ScratchStore& operator=(const ScratchStore&) = delete;
    ~ScratchStore() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::filesystem::path& dir() const { return dir_; }
    const StorePaths& paths() const { return paths_; }

    // A store of one service, "eth", whose proxies have an empty configuration.
    void writeOneService() const {
        platform::fs::writeFileAtomic(
            paths_.store,
            "<plist version=\"1.0\"><dict><key>Services</key><array><dict><key>ServiceID</key>"
            "<string>eth</string><key>Proxies</key><dict><key>Configuration</key><dict/></dict>"
            "</dict></array></dict></plist>",
            0644);
    }

  private:
    std::filesystem::path dir_;
    StorePaths paths_;
};

}  // namespace platform::netprefs::testing
