#pragma once

#include <exception>
#include <string>

// The program's own failures: one fixed message for the end user, and for the administrator the
// underlying cause in English (the operation, the path, the errno text), empty when the message
// says all. Platform failures use other exception types and travel unchanged.
class ClientError : public std::exception {
public:
    explicit ClientError(std::string message, std::string cause = {})
        : message_(std::move(message)), cause_(std::move(cause)) {}
    const std::string& message() const noexcept { return message_; }
    const std::string& cause() const noexcept { return cause_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // The client's text alone decides: the cause is the log's, not the client's.
    bool operator==(const ClientError& other) const { return message_ == other.message_; }

private:
    std::string message_;
    std::string cause_;
};
