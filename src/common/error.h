// Error values. Every fallible operation returns Result<T>; nothing is thrown
// across module boundaries.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace norvalith {

// How a remote call failed; callers retry or fail open only on kNetwork.
// kLocal: the request never left this process (no HTTP library).
enum class RemoteKind { kNone, kNetwork, kBusiness, kProtocol, kLocal };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: cause", keeping the cause's kind and not-found flag so callers
  // can still test them through the wrapping.
  static Error Wrap(std::string_view context, const Error& cause) {
    Error e(fmt::format("{}: {}", context, cause.message_));
    e.kind_ = cause.kind_;
    e.not_found_ = cause.not_found_;
    e.code_ = cause.code_;
    e.remote_message_ = cause.remote_message_;
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  RemoteKind kind() const { return kind_; }
  bool not_found() const { return not_found_; }

  // The remote service's own code and message (business refusals).
  long long code() const { return code_; }
  const std::string& remote_message() const { return remote_message_; }

  Error& WithKind(RemoteKind k) { kind_ = k; return *this; }
  Error& WithRemote(long long code, std::string message) {
    code_ = code;
    remote_message_ = std::move(message);
    return *this;
  }
  Error& WithCause(const Error& cause) {
    cause_ = std::make_shared<Error>(cause);
    return *this;
  }
  Error& WithNotFound(bool nf = true) { not_found_ = nf; return *this; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  RemoteKind kind_ = RemoteKind::kNone;
  bool not_found_ = false;
  long long code_ = 0;
  std::string remote_message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(const Error& wrapped) { return std::unexpected(wrapped); }

inline std::unexpected<Error> Wrapf(std::string_view context, const Error& cause) {
  return std::unexpected(Error::Wrap(context, cause));
}

}  // namespace norvalith

template <>
struct fmt::formatter<norvalith::Error> : fmt::formatter<std::string_view> {
  auto format(const norvalith::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
