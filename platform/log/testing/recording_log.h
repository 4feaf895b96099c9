/*
 * Copies incoming events into a vector under a mutex and gives tests copies back, so a test can
 * read what was logged while other threads are still writing.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace platform::log::testing {

// Keeps every event, for tests to look at. Any thread.
class RecordingLog final : public Log {
  public:
    struct Entry {
        // An owned string, where Event holds a view, so an entry stays valid after the event's
        // source is gone.
        std::string messageId;
        Priority priority;
        std::string message;
        std::vector<Field> fields;
        std::string file;  // the caller's source file, as the compiler named it
        unsigned line = 0;

        // With duplicate names the first one wins. Names compare exactly as the caller gave them,
        // without JournalLog's mapping.
        std::optional<std::string> field(std::string_view name) const {
            for (const auto& f : fields)
                if (f.name == name) return f.value;
            return std::nullopt;
        }
    };

    void write(const Event& event) noexcept override {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::string(event.messageId), event.priority, event.message,
                            event.fields, event.where.file_name(), event.where.line()});
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    std::vector<Entry> withId(std::string_view id) const {
        std::vector<Entry> out;
        // Filters a snapshot: entries() has released the mutex by now. Holding it here would
        // deadlock, since std::mutex is not recursive.
        for (auto& e : entries())
            if (e.messageId == id) out.push_back(e);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace platform::log::testing
