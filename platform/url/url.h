#pragma once

#include <optional>
#include <string>
#include <string_view>

// RFC 3986 URLs. Texts are taken exactly as given: no trimming, no case folding, no IDNA, so a
// text with leading blanks or a raw space does not parse.
namespace platform::url {

// The parts of a URL in their percent-encoded form, as written. An absent part (no "?", no "#",
// no "//" authority, ...) has no value, which is not the same as an empty one.
struct Components {
    std::optional<std::string> scheme;
    std::optional<std::string> userinfo;
    std::optional<std::string> host;  // an IP literal keeps its brackets
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // No value when the text is not a URI reference.
    static std::optional<Components> parse(std::string_view text);

    // A host that is present and not empty.
    bool hasHost() const { return host && !host->empty(); }

    // Replaces the path with `decoded`, percent-encoding what a path may not hold as it is
    // ("%" included).
    void setPath(std::string_view decoded);

    // The text these parts make, or no value when they make no URL: a path that does not start
    // with "/" after an authority, a path starting with "//" without one, or parts that do not
    // parse back.
    std::optional<std::string> text() const;

    bool operator==(const Components&) const = default;
};

// A URL that parsed: its text with the parts it holds.
class Url {
  public:
    static std::optional<Url> parse(std::string_view text);
    // No value when the parts make no URL.
    static std::optional<Url> fromComponents(const Components& components);

    const std::string& absoluteString() const { return text_; }
    const Components& components() const { return components_; }
    bool operator==(const Url& other) const { return text_ == other.text_; }

  private:
    Url(std::string text, Components components)
        : text_(std::move(text)), components_(std::move(components)) {}
    std::string text_;
    Components components_;
};

}  // namespace platform::url
