#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// One KDE configuration file (KConfig's INI dialect), edited line by line so that everything we
// do not change stays byte for byte: comments, blank lines, other groups, duplicate groups,
// localised and expanded keys, line endings.
//
// A key's value is the raw text after the first '=' of its line, escapes and blanks included;
// when a group occurs more than once, the last line of the key wins, as KConfig reads it.
// Immutable markers are honoured: "[$i]" on a line before any group (the whole file), after a
// group's name (the group) or after a key's name (that key).
class KConfigFile {
  public:
    explicit KConfigFile(std::string bytes = {});

    const std::string& bytes() const { return bytes_; }
    bool hasGroup(std::string_view group) const;
    std::optional<std::string> value(std::string_view group, std::string_view key) const;
    bool immutable(std::string_view group, std::string_view key) const;

    // Replaces the value of the key's last line, or adds a line "key=value" after the last entry
    // of the group's last occurrence (adding the group at the end when missing).
    void set(std::string_view group, std::string_view key, std::string_view rawValue);
    // Removes the key's lines from every occurrence of the group.
    void remove(std::string_view group, std::string_view key);
    // Removes every occurrence of the group that holds nothing but its header.
    void removeEmptyGroup(std::string_view group);

  private:
    struct Line {
        std::size_t begin = 0;  // offset of the line in bytes_
        std::size_t end = 0;    // offset after its line break
    };
    std::vector<Line> lines() const;
    // Removes the marked lines; a final line without a line break leaves none behind it.
    void dropLines(const std::vector<bool>& drop);
    std::string_view text(const Line& line) const;
    // Group name of a header line (without "[$i]"), and whether it is marked immutable.
    static std::optional<std::string> headerName(std::string_view line, bool* immutable);
    // Key name of an entry line without options, none for localised keys, comments and blanks.
    static std::optional<std::string> entryKey(std::string_view line, bool* immutable);

    std::string bytes_;
};

// KConfig's reading of a raw value: surrounding blanks dropped, then \s \t \n \r \\ decoded.
std::string decodeKConfigValue(std::string_view raw);
