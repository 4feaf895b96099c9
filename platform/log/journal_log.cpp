#include "platform/log/journal_log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform::log {
namespace {

// Whether systemd's journal is our standard error (systemd.exec(5), JOURNAL_STREAM).
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    return device == st.st_dev && inode == st.st_ino;
}

void appendVisible(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

JournalLog::JournalLog() : journal_(stderrIsJournal()) {}

std::string stderrLine(const Event& event) {
    std::string line = "<" + std::to_string(static_cast<int>(event.priority)) + ">";
    appendVisible(line, event.message);
    if (!event.fields.empty()) {
        line += " [";
        for (std::size_t i = 0; i < event.fields.size(); ++i) {
            if (i) line += ' ';
            line += event.fields[i].name;
            line += '=';
            appendVisible(line, event.fields[i].value);
        }
        line += ']';
    }
    return line;
}

void JournalLog::write(const Event& event) noexcept {
    try {
        if (!journal_) {
            std::string line = stderrLine(event) + "\n";
            // One write, so that lines of different threads never interleave.
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
            return;
        }
        std::vector<std::string> parts;
        parts.reserve(event.fields.size() + 3);
        parts.push_back("MESSAGE=" + event.message);
        parts.push_back("PRIORITY=" + std::to_string(static_cast<int>(event.priority)));
        if (!event.messageId.empty()) parts.push_back("MESSAGE_ID=" + std::string(event.messageId));
        for (const auto& f : event.fields)
            parts.push_back(f.name + "=" + f.value);
        std::vector<iovec> vector;
        vector.reserve(parts.size());
        for (auto& p : parts)
            vector.push_back({p.data(), p.size()});
        ::sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
    } catch (...) {
        // Dropped: logging never fails the daemon.
    }
}

}  // namespace platform::log
