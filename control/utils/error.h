#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace utils {

// An error value. Copies share identity: `a == b` holds only when both come from the same
// construction, so process-wide fixed errors can be tested for by comparison while formatted
// errors, built fresh each time, never compare equal to anything but their own copies.
// An error may carry a gRPC status code, so callers can branch on the code of a failed call.
class Error {
 public:
  static constexpr int kNoCode = -1;

  explicit Error(std::string message, int code = kNoCode)
      : rep_(std::make_shared<const Rep>(Rep{std::move(message), code})) {}

  const std::string& Message() const { return rep_->message; }
  // The gRPC status code, or kNoCode for errors that did not come from a call.
  int Code() const { return rep_->code; }
  bool HasCode() const { return rep_->code != kNoCode; }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    int code;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A fresh error with a formatted message.
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace utils

template <>
struct fmt::formatter<utils::Error> : fmt::formatter<std::string_view> {
  auto format(const utils::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
