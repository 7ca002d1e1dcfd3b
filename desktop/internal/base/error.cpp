/*
 * Builds errors as immutable shared nodes linked to their causes, so copies share a node and
 * identity is a comparison of node pointers. Each wrap joins the full text at once, so reading a
 * message needs no walk along the chain.
 */
#include "internal/base/error.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  if (cause.ok()) return New(std::move(prefix));
  return Error(std::make_shared<const Node>(Node{std::move(prefix) + cause.message(), cause.node_}));
}

Error Error::Append(const Error& cause, std::string suffix) {
  if (cause.ok()) return New(std::move(suffix));
  return Error(std::make_shared<const Node>(Node{cause.message() + std::move(suffix), cause.node_}));
}

const std::string& Error::message() const {
  // Static because the function returns a reference that must outlive the call.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches an empty error alone.
  if (target.ok()) return ok();
  for (auto n = node_; n; n = n->cause) {
    if (n == target.node_) return true;
  }
  return false;
}

void DieOnFailedResult(const Error& error) {
  std::fprintf(stderr, "fatal: value of a failed result read (error: %s)\n", error.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmora::base
