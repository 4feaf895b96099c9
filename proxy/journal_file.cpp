#include "proxy/journal_file.h"

#include <exception>
#include <system_error>

#include "model/client_error.h"
#include "platform/fs/files.h"

namespace fs = platform::fs;
using platform::plist::Value;

namespace {

constexpr const char* kDamaged = "代理恢复记录损坏";
constexpr mode_t kMode = 0600;

[[noreturn]] void setAside(const std::filesystem::path& file, const char* label,
                           const std::string& why, RecoveryEvents* events) {
    std::filesystem::path aside;
    try {
        aside = fs::setAside(file, label);
    } catch (const std::exception& e) {
        // Kept where it is: the restore stays owed and is tried again.
        throw ClientError(kDamaged,
                          file.string() + ": " + why + "; could not set it aside: " + e.what());
    }
    if (events) events->journalSetAside(file, aside, why);
    throw ClientError(kDamaged, file.string() + ": " + why + "; set aside as " + aside.string());
}

}  // namespace

namespace JournalFile {

std::optional<Value> read(const std::filesystem::path& file, std::size_t limit,
                          RecoveryEvents* events) {
    auto opened = fs::openPrivateFile(file, kMode);
    if (!opened) return std::nullopt;
    if (!opened->refusal.empty())
        setAside(file, "untrusted", "not root's own: " + opened->refusal, events);
    std::string bytes;
    try {
        bytes = fs::readAll(opened->fd.get(), file, limit);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_too_large) throw;
        setAside(file, "unreadable", "larger than " + std::to_string(limit) + " bytes", events);
    }
    try {
        return platform::plist::parse(bytes);
    } catch (const std::exception& e) {
        setAside(file, "unreadable", std::string("not a property list: ") + e.what(), events);
    }
}

void damaged(const std::filesystem::path& file, const std::string& why, RecoveryEvents* events) {
    setAside(file, "unreadable", why, events);
}

void write(const std::filesystem::path& file, const Value& root, std::size_t limit) {
    fs::createDirectories(file.parent_path(), 0700, 0755);
    fs::writeFileAtomic(file, platform::plist::toBinary(root), kMode);
    // What is journaled is only as safe as it is readable: read back as the restore will, and
    // leave none behind that would not put the values back.
    std::optional<Value> back;
    try {
        auto opened = fs::openPrivateFile(file, kMode);
        if (!opened) throw std::system_error(ENOENT, std::generic_category(), file.string());
        if (!opened->refusal.empty())
            throw ClientError(
                kDamaged, file.string() + " would not be trusted once written: " + opened->refusal);
        back = platform::plist::parse(fs::readAll(opened->fd.get(), file, limit));
    } catch (...) {
        fs::removeFile(file);
        throw;
    }
    if (!(*back == root)) {
        fs::removeFile(file);
        throw ClientError(kDamaged, file.string() + " did not read back as written");
    }
}

void remove(const std::filesystem::path& file) {
    fs::removeFile(file);
}

}  // namespace JournalFile
