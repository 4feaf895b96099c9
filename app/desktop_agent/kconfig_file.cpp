/*
 * Edits a KConfig file held as one byte string, without building a parsed model of it. Queries and
 * edits alike split bytes_ into line ranges, trim each line and classify it as a header, an entry
 * or neither, carrying an "in this group" flag from a header down to the next one. set() splices a
 * value or inserts a line in place, while remove() and removeEmptyGroup() mark lines and let
 * dropLines() rebuild the string. Line offsets and the views from text() refer to bytes_ as it was
 * scanned, so the editors finish their scan before they change it.
 */
#include "app/desktop_agent/kconfig_file.h"

namespace {

// Line breaks go only from the back, which lets a line be passed in with its "\n" or "\r\n" still
// attached. The result is a view into the caller's buffer and is empty for an all-blank line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

KConfigFile::KConfigFile(std::string bytes) : bytes_(std::move(bytes)) {}

// The ranges are half open and cover bytes_ without gaps: "a=1\nb" gives {0,4} and {4,5}. An empty
// file has no lines, and a final line break does not start another one.
std::vector<KConfigFile::Line> KConfigFile::lines() const {
    std::vector<Line> out;
    std::size_t begin = 0;
    while (begin < bytes_.size()) {
        std::size_t nl = bytes_.find('\n', begin);
        std::size_t end = nl == std::string::npos ? bytes_.size() : nl + 1;
        out.push_back({begin, end});
        begin = end;
    }
    return out;
}

std::string_view KConfigFile::text(const Line& line) const {
    return trim(std::string_view(bytes_).substr(line.begin, line.end - line.begin));
}

// No value means "not a header", which differs from an empty name: "[$i]" alone gives "" with
// *immutable set, and immutable() relies on that to spot the whole-file marker. "[Proxy
// Settings][$i]" gives "Proxy Settings", also marked.
std::optional<std::string> KConfigFile::headerName(std::string_view line, bool* immutable) {
    *immutable = false;
    if (line.empty() || line.front() != '[') return std::nullopt;
    // "[A][B]" names the nested group A/B; a trailing "[$i]" marks it immutable.
    std::string name;
    while (!line.empty() && line.front() == '[') {
        auto close = line.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view part = line.substr(1, close - 1);
        line.remove_prefix(close + 1);
        if (part == "$i") {
            *immutable = true;
            continue;
        }
        // A control byte joins nested names, so "[A][B]" cannot be mistaken for a plain group
        // "[AB]" or "[A/B]".
        if (!name.empty()) name += '\x1d';
        name += part;
    }
    return name;
}

std::optional<std::string> KConfigFile::entryKey(std::string_view line, bool* immutable) {
    *immutable = false;
    if (line.empty() || line.front() == '#' || line.front() == '[') return std::nullopt;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(line.substr(0, eq));
    auto bracket = key.find('[');
    if (bracket == std::string_view::npos) return std::string(key);
    // Options: "[$i]", "[$e]", "[$ie]"...; a locale ("[de]") makes it another entry.
    std::string_view options = key.substr(bracket);
    key = key.substr(0, bracket);
    while (!options.empty()) {
        auto close = options.find(']');
        if (options.front() != '[' || close == std::string_view::npos) return std::nullopt;
        std::string_view part = options.substr(1, close - 1);
        // "Name[de]=x" ends here without a key, so value() does not see it and remove() leaves it
        // in place.
        if (part.empty() || part.front() != '$') return std::nullopt;
        if (part.find('i') != std::string_view::npos) *immutable = true;
        options.remove_prefix(close + 1);
    }
    return std::string(trim(key));
}

bool KConfigFile::hasGroup(std::string_view group) const {
    bool immutable = false;
    for (const auto& line : lines())
        if (headerName(text(line), &immutable) == group) return true;
    return false;
}

// The scan goes on after a match, so a later line, even in a repeated group further down,
// overrides an earlier one.
std::optional<std::string> KConfigFile::value(std::string_view group, std::string_view key) const {
    std::optional<std::string> found;
    bool inGroup = false, immutable = false;
    for (const auto& line : lines()) {
        std::string_view t = text(line);
        if (auto name = headerName(t, &immutable)) {
            inGroup = *name == group;
            continue;
        }
        if (!inGroup || entryKey(t, &immutable) != key) continue;
        // Taken from bytes_ and not from the trimmed text, because blanks belong to the raw value:
        // "httpProxy = x " gives " x ".
        std::string_view raw(bytes_.data() + line.begin, line.end - line.begin);
        if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // entryKey() matched, so there is an '='; it split at the same first one, and later ones
        // stay in the value.
        found = std::string(raw.substr(raw.find('=') + 1));
    }
    return found;
}

bool KConfigFile::immutable(std::string_view group, std::string_view key) const {
    bool inGroup = false, marked = false, seenGroup = false;
    for (const auto& line : lines()) {
        std::string_view t = text(line);
        if (auto name = headerName(t, &marked)) {
            if (name->empty() && marked && !seenGroup) return true;  // the whole file
            // Once a named group has been seen, a bare "[$i]" no longer stands for the whole file.
            seenGroup = seenGroup || !name->empty();
            inGroup = *name == group;
            if (inGroup && marked) return true;
            continue;
        }
        if (inGroup && entryKey(t, &marked) == key && marked) return true;
    }
    return false;
}

// Where the key occurs several times, the line rewritten is the last one, the same that value()
// reads.
void KConfigFile::set(std::string_view group, std::string_view key, std::string_view rawValue) {
    const auto all = lines();
    std::optional<Line> last;             // the key's last line
    std::optional<std::size_t> insertAt;  // after the group's last entry
    bool inGroup = false, marked = false;
    for (const auto& line : all) {
        std::string_view t = text(line);
        if (auto name = headerName(t, &marked)) {
            inGroup = *name == group;
            // A header counts as an insertion point, so a group without entries gets the key
            // directly below it. A later occurrence of the group moves the point down.
            if (inGroup) insertAt = line.end;
            continue;
        }
        if (!inGroup) continue;
        // Blank and comment lines do not move the point: in "[G]\na=1\n\n[H]" a new key goes right
        // after "a=1", ahead of the blank separator.
        if (!t.empty() && t.front() != '#') insertAt = line.end;
        if (entryKey(t, &marked) == key) last = line;
    }
    if (last) {
        std::string_view raw(bytes_.data() + last->begin, last->end - last->begin);
        // Replacing starts after the '=', which keeps the key's spelling and options such as
        // "[$e]" as they were.
        std::size_t valueBegin = last->begin + raw.find('=') + 1;
        std::size_t valueEnd = last->end;
        // The line break stays outside the replaced range, so a CRLF line remains one. The
        // comparison with valueBegin stops an empty value from reaching back past the '='.
        if (valueEnd > valueBegin && bytes_[valueEnd - 1] == '\n') --valueEnd;
        if (valueEnd > valueBegin && bytes_[valueEnd - 1] == '\r') --valueEnd;
        bytes_.replace(valueBegin, valueEnd - valueBegin, rawValue);
        return;
    }
    std::string entry = std::string(key) + "=" + std::string(rawValue);
    if (!insertAt) {
        entry = "[" + std::string(group) + "]\n" + entry;
        insertAt = bytes_.size();
    }
    // A file without a final line break keeps having none, so that removing the lines again
    // gives back the same bytes.
    if (*insertAt > 0 && bytes_[*insertAt - 1] != '\n')
        entry.insert(0, "\n");
    else
        entry += '\n';
    bytes_.insert(*insertAt, entry);
}

// Needs one flag for each line that lines() gives for the current bytes_.
void KConfigFile::dropLines(const std::vector<bool>& drop) {
    const auto all = lines();
    std::string kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!drop[i]) {
            kept.append(bytes_, all[i].begin, all[i].end - all[i].begin);
            continue;
        }
        bool finalWithoutBreak = all[i].end == bytes_.size() && bytes_.back() != '\n';
        bool keptAfter = false;
        for (std::size_t j = i + 1; j < all.size(); ++j)
            keptAfter = keptAfter || !drop[j];
        // Undoes the break that set() puts in front of an entry added to an unterminated file:
        // "a=1" becomes "a=1\nb=2", and dropping the second line gives "a=1" again.
        if (finalWithoutBreak && !keptAfter && !kept.empty() && kept.back() == '\n')
            kept.pop_back();
    }
    bytes_ = std::move(kept);
}

void KConfigFile::remove(std::string_view group, std::string_view key) {
    const auto all = lines();
    std::vector<bool> drop(all.size(), false);
    bool inGroup = false, marked = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string_view t = text(all[i]);
        if (auto name = headerName(t, &marked))
            inGroup = *name == group;
        else
            drop[i] = inGroup && entryKey(t, &marked) == key;
    }
    dropLines(drop);
}

// Empty means that the next line is a header or the file ends. A blank line or a comment below the
// header is enough to keep the group, and repeated occurrences are judged separately.
void KConfigFile::removeEmptyGroup(std::string_view group) {
    const auto all = lines();
    std::vector<bool> drop(all.size(), false);
    bool marked = false;
    for (std::size_t i = 0; i < all.size(); ++i)
        drop[i] = headerName(text(all[i]), &marked) == group &&
                  (i + 1 == all.size() || headerName(text(all[i + 1]), &marked).has_value());
    dropLines(drop);
}

std::string decodeKConfigValue(std::string_view raw) {
    raw = trim(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash at the very end has nothing to escape and is copied as it is.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        switch (raw[++i]) {
            case 's':
                out += ' ';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // Unknown escapes keep their backslash, so "\q" stays "\q".
                out += '\\';
                out += raw[i];
        }
    }
    return out;
}
