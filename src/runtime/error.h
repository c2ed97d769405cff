// Error values: a message with an optional cause. Fallible operations return Result<T>; exceptions are for
// bugs only and never cross a thread, a C callback or the top of a task.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::runtime {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // The outer message only: what a user or a reply body sees.
    const std::string& message() const { return message_; }
    // The whole chain, outermost first ("outer: inner: innermost"): what gets logged.
    std::string debug() const;
    const Error* cause() const { return cause_.get(); }

    // Wraps this error as the cause of a new outer context message.
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// How an operating-system error number is worded in a message.
struct OsErrorForm {
    std::string_view what = {};  // when not empty, leads as "what: " (the step that failed)
    bool with_number = false;  // appends " (os error N)"
};

// The operating system's words for an errno value: "No such file or directory", or with the form's options
// "open: No such file or directory", "No such file or directory (os error 2)".
std::string os_error_message(int error_number, OsErrorForm form = {});

}  // namespace tarnwick::runtime
