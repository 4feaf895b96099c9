#pragma once

#include <exception>
#include <string>

// The program's own failures: one fixed message for the end user. Platform failures use other
// exception types and travel unchanged.
class ClientError : public std::exception {
public:
    explicit ClientError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const ClientError& other) const { return message_ == other.message_; }

private:
    std::string message_;
};
