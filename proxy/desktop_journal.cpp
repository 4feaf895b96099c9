#include "proxy/desktop_journal.h"

#include "model/client_error.h"
#include "platform/fs/files.h"
#include "platform/netprefs/plist.h"
#include "proxy/journal_file.h"

namespace fs = platform::fs;
using platform::plist::Type;
using platform::plist::Value;

namespace {

// A handful of keys of two targets; anything near this size is not ours.
constexpr std::size_t kSizeLimit = 1 << 20;

// Thrown for a journal of the wrong shape, and set aside by read().
struct Damaged {};

[[noreturn]] void damaged() {
    throw Damaged{};
}

// A missing key counts as damage just like a wrong type; there is no default.
bool flag(const Value& dict, const char* key) {
    auto value = dict.get(key);
    if (!value || value->type() != Type::Boolean) damaged();
    return *value->asBoolean();
}

}  // namespace

bool DesktopJournal::exists() const {
    return fs::exists(file_);
}

void DesktopJournal::write(const DesktopRecord& record) const {
    Value targets = Value::array();
    for (const auto& t : record.targets) {
        Value keys = Value::dictionary();
        for (const auto& [key, value] : t.values) {
            Value entry = Value::dictionary();
            if (value)
                entry.set("Value", Value::string(*value));
            else
                entry.set("Absent", Value::boolean(true));
            keys.set(key, std::move(entry));
        }
        Value target = Value::dictionary();
        target.set("Target", Value::string(t.target));
        target.set("Keys", std::move(keys));
        target.set("FilePresent", Value::boolean(t.filePresent));
        target.set("GroupPresent", Value::boolean(t.groupPresent));
        targets.append(std::move(target));
    }
    Value root = Value::dictionary();
    root.set("UID", Value::integer(record.uid));
    root.set("Targets", std::move(targets));
    JournalFile::write(file_, root, kSizeLimit);
}

namespace {

DesktopRecord parseRecord(const Value& root) {
    auto uid = root.get("UID");
    auto targets = root.get("Targets");
    if (!uid || !uid->asInteger() || *uid->asInteger() <= 0 ||
        *uid->asInteger() > static_cast<std::int64_t>(UINT32_MAX - 1) || !targets ||
        !targets->isArray())
        damaged();
    DesktopRecord record;
    record.uid = static_cast<uid_t>(*uid->asInteger());
    for (std::size_t i = 0; i < targets->size(); ++i) {
        Value t = *targets->at(i);
        auto name = t.get("Target");
        auto keys = t.get("Keys");
        if (!name || !name->asString() || !keys || !keys->isDictionary()) damaged();
        if (*name->asString() != platform::desktop::gnomeTarget &&
            *name->asString() != platform::desktop::kdeTarget)
            damaged();
        DesktopRecord::Target target{
            *name->asString(), {}, flag(t, "FilePresent"), flag(t, "GroupPresent")};
        for (const auto& key : keys->keys()) {
            Value entry = *keys->get(key);
            if (auto value = entry.get("Value"); value && value->asString())
                target.values[key] = *value->asString();
            else if (entry.get("Absent") == Value::boolean(true))
                target.values[key] = std::nullopt;
            else
                damaged();
        }
        record.targets.push_back(std::move(target));
    }
    return record;
}

}  // namespace

std::optional<DesktopRecord> DesktopJournal::read() const {
    auto root = JournalFile::read(file_, kSizeLimit, events_);
    if (!root) return std::nullopt;
    try {
        return parseRecord(*root);
    } catch (const Damaged&) {
        JournalFile::damaged(file_, "not a desktop journal", events_);
    }
}

void DesktopJournal::remove() const {
    JournalFile::remove(file_);
}
