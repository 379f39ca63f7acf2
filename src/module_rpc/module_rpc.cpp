// The endpoint's method listing.
#include "module_rpc/module_rpc.h"

#include "platform/runtime/loop.h"

namespace zolk::module_rpc {

Result<std::vector<std::string>> ModuleEndpoint::list_methods() const {
  // Checked before the lock is taken, so a thread driving asynchronous tasks gets the error
  // instead of blocking.
  if (Status s = platform::runtime::ensure_can_block(); !s.ok()) return std::move(s).error();
  auto methods = methods_->read_safe("module endpoint methods");
  if (!methods) return Error::from_lock(methods.error());
  std::vector<std::string> names;
  names.reserve(methods->size());
  // std::map iterates in key order, so the names come back sorted.
  for (const auto& [name, registration] : *methods) names.push_back(name);
  return names;
}

}  // namespace zolk::module_rpc
