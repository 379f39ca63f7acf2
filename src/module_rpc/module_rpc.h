// The values of calls between modules: a method call, a response, and a module endpoint
// with its table of method registrations. Values only: nothing registers, sends or
// dispatches a call. Covered by tests/python/test_module_rpc.py.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/lock.h"

namespace zolk::module_rpc {

struct MethodCall {
  std::string method_name;
  std::vector<uint8_t> params;  // the encoded parameters
  uint64_t timeout_ms = 5000;
};

struct MethodResponse {
  std::string error;
  std::vector<uint8_t> result;
  bool success = false;
  bool timed_out = false;
};

// One registered method of an endpoint.
struct MethodRegistration {
  std::string name;
};

class ModuleEndpoint {
 public:
  using Methods = std::map<std::string, MethodRegistration>;

  explicit ModuleEndpoint(std::string module_name)
      : module_name_(std::move(module_name)), methods_(std::make_shared<GuardedLock<Methods>>()) {}

  const std::string& module_name() const { return module_name_; }
  // The registered method names. Blocks for the read side of the table's lock, so it is
  // refused on a thread that is driving asynchronous tasks (Other error with the refusal).
  Result<std::vector<std::string>> list_methods() const;

 private:
  std::string module_name_;
  std::shared_ptr<GuardedLock<Methods>> methods_;
};

// The call facility and its client: names without state or operations.
struct ModuleRpc {};
struct ModuleClient {};

}  // namespace zolk::module_rpc
