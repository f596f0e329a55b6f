/*
 * Builds errors as shared nodes that point at what they wrap or join, and searches that structure
 * depth first. Identity is the node's address, so copies of an error match while equal texts do
 * not.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr, {}})) {}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  if (node_->cause && node_->cause->Is(target)) return true;
  for (const Error& e : node_->joined) {
    if (e.Is(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string message;
  // The 2 is for the ": " separator, so the appends need no second allocation.
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return WrapMessage(cause, std::move(message));
}

Error WrapMessage(const Error& cause, std::string message) {
  return Error(std::make_shared<Error::Node>(
      Error::Node{std::move(message), std::make_shared<const Error>(cause), {}}));
}

Error Join(std::vector<Error> errors) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message.push_back('\n');
    message.append(errors[i].message());
  }
  // The list is moved only now, after the loop has read its messages.
  return Error(std::make_shared<Error::Node>(Error::Node{std::move(message), nullptr, std::move(errors)}));
}

}  // namespace base
