/*
 * Builds immutable, shared error nodes and links them into a chain of causes. Copying an Error
 * copies only a pointer, and wrapping puts a new node in front whose cause leads to the old one.
 */
#include "agent/pkg/core/error.hpp"

#include <cstring>
#include <system_error>

namespace corvane {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, std::make_shared<const Error>(cause)})) {}

Error Error::sentinel(std::string text) {
  auto node = std::make_shared<Node>(Node{std::move(text), nullptr, nullptr});
  // The node's own address serves as its identity, so two sentinels made with the same text still
  // differ.
  node->identity = node.get();
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool Error::is(const Error& target) const {
  const void* want = target.node_->identity;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // The same node matches even without an identity: a plain error matches itself and its copies,
    // but not another error with equal text.
    if (e->node_ == target.node_) return true;
    if (want != nullptr && e->node_->identity == want) return true;
  }
  return false;
}

Error wrap(const Error& cause, std::string_view prefix) {
  return Error(fmt::format("{}: {}", prefix, cause.text()), cause);
}

Error system_error(int errnum) {
  // The C library's own wording (strerror's), on every system.
  return Error(std::error_code(errnum, std::generic_category()).message());
}

Error path_error(std::string_view op, std::string_view path, int errnum) {
  Error cause = system_error(errnum);
  return wrapf(cause, "{} {}: {}", op, path, cause);
}

}  // namespace corvane
