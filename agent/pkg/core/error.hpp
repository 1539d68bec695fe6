#pragma once
// Errors are values: a text, an optional identity and an optional cause.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane {

class Error {
 public:
  // A plain error with no identity.
  explicit Error(std::string text);
  // An error whose text was built from `cause`; the cause stays reachable for `is`.
  Error(std::string text, const Error& cause);

  // An error with an identity of its own, for named constants that callers recognise.
  static Error sentinel(std::string text);

  [[nodiscard]] const std::string& text() const { return node_->text; }
  [[nodiscard]] const std::string& what() const { return node_->text; }
  // The wrapped error, or null.
  [[nodiscard]] const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps has the identity of `target`.
  [[nodiscard]] bool is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    const void* identity = nullptr;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

[[nodiscard]] inline bool is(const Error& err, const Error& target) { return err.is(target); }

// "prefix: cause", keeping the cause.
[[nodiscard]] Error wrap(const Error& cause, std::string_view prefix);

template <class... Args>
[[nodiscard]] Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// An error whose text is formatted (the cause usually among the arguments) and which wraps `cause`.
template <class... Args>
[[nodiscard]] Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
[[nodiscard]] std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The text of a failed result, or empty text.
template <class T>
[[nodiscard]] std::string error_text(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// errno as an error, with the system's own text.
[[nodiscard]] Error system_error(int errnum);
// "<op> <path>: <system text>", the shape shop staff and operators recognise.
[[nodiscard]] Error path_error(std::string_view op, std::string_view path, int errnum);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
