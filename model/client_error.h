#pragma once

#include <exception>
#include <string>
#include <utility>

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

// Inside a catch block: throws a ClientError with the client's fixed `message` whose cause is the
// error being handled (a ClientError's own cause, or any other error's what(): for a platform
// error "op path: strerror"). That error stays nested in it (std::nested_exception), so its
// errno can still be read.
[[noreturn]] inline void throwWithCause(std::string message) {
    std::string cause;
    try {
        throw;
    } catch (const ClientError& e) {
        cause = e.cause().empty() ? e.message() : e.cause();
    } catch (const std::exception& e) {
        cause = e.what();
    } catch (...) {
        cause = "unknown error";
    }
    std::throw_with_nested(ClientError(std::move(message), std::move(cause)));
}
