#include "platform/log/journal_log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/unicode.h"

namespace platform::log {
namespace {

// Whether systemd's journal is our standard error: JOURNAL_STREAM holds "device:inode" of the
// stream systemd connected (systemd.exec(5)); a stream redirected since, or inherited by a
// program started from a service, no longer matches.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    const std::string_view text(stream);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto number = [](std::string_view digits, unsigned long long& value) {
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    };
    unsigned long long device = 0, inode = 0;
    if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode))
        return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return device == st.st_dev && inode == st.st_ino;
}

// Unicode's Bidi_Control set, which the standard keeps stable, and the line and paragraph
// separators: they reorder or break the line they are shown in.
bool reordersOrBreaks(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// What would end the line or steer a terminal (C0, DEL, C1) and bytes that are not UTF-8 become
// \xNN, bidi controls and separators \uNNNN; a backslash doubles, so an escape is never
// ambiguous; a quote is escaped in a quoted value.
void appendEscaped(std::string& out, std::string_view text, bool quoted = false) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [scalar, length] = text::decodeScalar(text, i);
        if (!scalar || *scalar < 0x20 || (*scalar >= 0x7F && *scalar < 0xA0)) {
            for (std::size_t k = 0; k < length; ++k)
                text::appendHex(out, "\\x", static_cast<unsigned char>(text[i + k]), 2);
        } else if (reordersOrBreaks(*scalar)) {
            text::appendHex(out, "\\u", *scalar, 4);
        } else if (text[i] == '\\' || (quoted && text[i] == '"')) {
            out += '\\';
            out += text[i];
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
}

// A value is quoted when it would not read as one word otherwise.
bool needsQuotes(std::string_view value) {
    return value.empty() || value.find_first_of(" \"[]") != std::string_view::npos;
}

constexpr std::size_t kMaxFieldName = 64;

// A name the journal takes as it is: A-Z, 0-9 and '_', not starting with a digit or '_' (those
// are the journal's own), at most 64 bytes, and none of the names write() fills itself. Anything
// else is mapped onto one, so the value is kept and both outputs agree on its name.
std::string fieldName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += c;
        else
            out += '_';
    }
    out.erase(0, out.find_first_not_of('_'));
    if (out.empty() || (out[0] >= '0' && out[0] <= '9') || out == "MESSAGE" ||
        out == "MESSAGE_ID" || out == "PRIORITY" || out == "SYSLOG_IDENTIFIER")
        out.insert(0, "FIELD_");
    if (out.size() > kMaxFieldName) out.resize(kMaxFieldName);
    return out;
}

std::string visible(std::string_view text) {
    std::string out;
    appendEscaped(out, text);
    return out;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The source file as the project names it. Compilers are handed absolute paths (which say where
// a build happened to run), or paths relative to the build directory inside the tree when a
// compiler cache rewrites them; neither is which file of ours told the event.
std::string_view projectPath(std::string_view file) {
#ifdef MARROWLINK_SOURCE_DIR
    constexpr std::string_view root = MARROWLINK_SOURCE_DIR "/";
    if (file.starts_with(root)) return file.substr(root.size());
#endif
    while (file.starts_with("../") || file.starts_with("./"))
        file.remove_prefix(file.find('/') + 1);
    return file;
}

}  // namespace

std::string bounded(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t keep = limit;
    // Back to the first byte of a scalar: continuation bytes are 10xxxxxx.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        --keep;
    std::string out(text.substr(0, keep));
    out += " [... " + std::to_string(text.size() - keep) + " bytes cut]";
    return out;
}

std::vector<std::string> journalFields(const Event& event) {
    std::vector<std::string> parts;
    parts.reserve(event.fields.size() + 7);
    // The message stays one line, as on standard error; the fields keep their exact bytes
    // (sd-journal sends a value with a line feed in its binary-safe form).
    parts.push_back("MESSAGE=" + visible(event.message));
    parts.push_back("PRIORITY=" + std::to_string(static_cast<int>(event.priority)));
    parts.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
    if (!event.messageId.empty()) parts.push_back("MESSAGE_ID=" + std::string(event.messageId));
    for (const auto& f : event.fields)
        parts.push_back(fieldName(f.name) + "=" + f.value);
    parts.push_back("CODE_FILE=" + std::string(projectPath(event.where.file_name())));
    parts.push_back("CODE_LINE=" + std::to_string(event.where.line()));
    parts.push_back(std::string("CODE_FUNC=") + event.where.function_name());
    return parts;
}

JournalLog::JournalLog(bool everywhere) : journal_(stderrIsJournal()), everywhere_(everywhere) {}

std::string stderrLine(const Event& event) {
    std::string line = "<" + std::to_string(static_cast<int>(event.priority)) + ">";
    appendEscaped(line, event.message);
    if (!event.fields.empty()) {
        line += " [";
        for (std::size_t i = 0; i < event.fields.size(); ++i) {
            if (i) line += ' ';
            line += fieldName(event.fields[i].name);
            line += '=';
            const std::string& value = event.fields[i].value;
            const bool quoted = needsQuotes(value);
            if (quoted) line += '"';
            appendEscaped(line, value, quoted);
            if (quoted) line += '"';
        }
        line += ']';
    }
    return line;
}

void JournalLog::write(const Event& event) noexcept {
    try {
        if (!journal_) {
            // One write (atomic on a pipe up to PIPE_BUF), so that lines of different threads
            // do not interleave.
            writeAll(STDERR_FILENO, stderrLine(event) + "\n");
            if (!everywhere_) return;
        }
        std::vector<std::string> parts = journalFields(event);
        // The caller's location, the last three parts, goes where sd-journal takes it: the
        // macro form would name this file instead.
        const std::size_t located = parts.size() - 3;
        std::vector<iovec> vector;
        vector.reserve(located);
        for (std::size_t i = 0; i < located; ++i)
            vector.push_back({parts[i].data(), parts[i].size()});
        ::sd_journal_sendv_with_location(parts[located].c_str(), parts[located + 1].c_str(),
                                         event.where.function_name(), vector.data(),
                                         static_cast<int>(vector.size()));
    } catch (...) {
        // Dropped: logging never fails the daemon.
    }
}

}  // namespace platform::log
