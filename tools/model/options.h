#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/model/operations.h"

// The options of one operation: "--name value" pairs and a fixed number of plain arguments.
// Anything else is a UsageError.
class ParsedOptions {
  public:
    // `single` options may appear once, `repeated` ones any number of times.
    ParsedOptions(const std::vector<std::string>& arguments, const std::set<std::string>& single,
                  const std::set<std::string>& repeated = {}, std::size_t positional = 0);

    std::optional<std::string> value(const std::string& name) const;
    std::string required(const std::string& name) const;
    const std::vector<std::string>& all(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }

  private:
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positional_;
};
