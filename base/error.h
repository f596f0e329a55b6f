// Errors as values: a message, an optional wrapped cause or a joined list, and identity.
//
// An Error is cheap to copy; copies share one node, so a named error value
//   inline const base::Error kErrEmpty = base::Error("queue: empty");
// can be recognised through any number of wraps with err.Is(kErrEmpty).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A new error, distinct from every other.
  explicit Error(std::string message);

  const std::string& message() const { return node_->message; }
  // The error this one wraps, or null.
  const Error* cause() const { return node_->cause.get(); }
  // The errors this one joins (empty unless made by Join).
  const std::vector<Error>& joined() const { return node_->joined; }

  // True when this error, or any error it wraps or joins, is `target` itself (not merely equal text).
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

  // An error that also carries a typed detail (such as the service's answer to a request), which As
  // finds again through wraps and joins, as T itself or as any of the listed base classes of T (the
  // views other components take of a failure).
  template <typename T, typename... Views>
  static Error WithDetail(std::string message, T detail) {
    auto node = std::make_shared<Node>(Node{std::move(message), nullptr, {}});
    auto held = std::make_shared<const T>(std::move(detail));
    node->views.push_back({&typeid(T), held.get()});
    (node->views.push_back({&typeid(Views), static_cast<const Views*>(held.get())}), ...);
    node->detail = std::move(held);
    return Error(std::shared_ptr<const Node>(std::move(node)));
  }

  // The first detail seen as T in this error, the errors it wraps and those it joins; null when none.
  template <typename T>
  const T* As() const {
    for (const View& v : node_->views) {
      if (*v.type == typeid(T)) return static_cast<const T*>(v.ptr);
    }
    if (node_->cause) {
      if (const T* t = node_->cause->template As<T>()) return t;
    }
    for (const Error& e : node_->joined) {
      if (const T* t = e.template As<T>()) return t;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    std::shared_ptr<const void> detail;
    struct ViewEntry {
      const std::type_info* type;
      const void* ptr;
    };
    std::vector<ViewEntry> views;
  };
  using View = Node::ViewEntry;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error Wrap(const Error& cause, std::string_view prefix);
  friend Error WrapMessage(const Error& cause, std::string message);
  friend Error Join(std::vector<Error> errors);

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// A new error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error that wraps `cause`, with the message "prefix: <cause's message>".
Error Wrap(const Error& cause, std::string_view prefix);

// Like Wrap, with the prefix formatted: Wrapf(cause, "read {}", path) -> "read /x: <cause>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// An error that wraps `cause` with a message of any shape (for texts where the cause is not last).
Error WrapMessage(const Error& cause, std::string message);

// One error holding several; its message is theirs joined by newlines. Joining none gives an
// error with an empty message; callers join only when they have at least one.
Error Join(std::vector<Error> errors);

// Unexpected<Error> shorthand for return statements: `return base::Fail("x: {}", y);`.
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace base
