/*
 * Sorts an operation's arguments into named values and plain arguments, throwing UsageError on the
 * first mismatch. All checking happens in the constructor, so the accessors only look up what it
 * stored.
 */
#include "tools/model/options.h"

ParsedOptions::ParsedOptions(const std::vector<std::string>& arguments,
                             const std::set<std::string>& single,
                             const std::set<std::string>& repeated, std::size_t positional) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        bool known = single.contains(argument) || repeated.contains(argument);
        if (!known) {
            // Names must match whole, so "--port=80" is unknown. A single dash does not count as
            // an option: "-1" is a plain argument.
            if (argument.starts_with("--")) throw UsageError("unknown option: " + argument);
            positional_.push_back(argument);
            continue;
        }
        if (i + 1 == arguments.size()) throw UsageError(argument + " needs a value");
        auto& values = values_[argument];
        if (single.contains(argument) && !values.empty())
            throw UsageError(argument + " given twice");
        // The next argument is taken whatever it looks like, and the index skips it. Each stored
        // list therefore has at least one value, which value() relies on.
        values.push_back(arguments[++i]);
    }
    if (positional_.size() != positional)
        throw UsageError("expected " + std::to_string(positional) + " argument(s), got " +
                         std::to_string(positional_.size()));
}

std::optional<std::string> ParsedOptions::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second.front();
}

std::string ParsedOptions::required(const std::string& name) const {
    auto found = value(name);
    if (!found) throw UsageError(name + " is required");
    return *found;
}

const std::vector<std::string>& ParsedOptions::all(const std::string& name) const {
    // Being static, the empty list can be returned by reference.
    static const std::vector<std::string> kNone;
    auto it = values_.find(name);
    return it == values_.end() ? kNone : it->second;
}
