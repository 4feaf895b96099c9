#pragma once

#include <stdexcept>

// Stored data that does not have the expected shape: a missing required key, a value of the
// wrong JSON type, an unknown enumeration text. Not a ClientError: it reports corrupted data,
// not a decision of the program.
struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
