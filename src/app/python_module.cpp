// Python module declarations as synchronous and asynchronous modules.
#include "app/module.h"

namespace zolk::app {
namespace {

// A declaration answers the module contract's four questions from its record, whichever
// contract (synchronous or asynchronous) it implements.
template <class Contract>
class Declared : public Contract {
 public:
  explicit Declared(PythonModuleRecord r) : r_(std::move(r)) {}
  std::string_view name() const override { return r_.name; }
  bool is_critical() const override { return r_.is_critical; }
  int32_t priority() const override { return r_.priority; }
  std::vector<std::string_view> dependencies() const override {
    return {r_.dependencies.begin(), r_.dependencies.end()};
  }

 private:
  PythonModuleRecord r_;
};

// Every phase succeeds at once: the synchronous contract's defaults.
using PythonServiceModule = Declared<ServiceModule>;

class PythonAsyncModule final : public Declared<AsyncServiceModule> {
 public:
  using Declared::Declared;
  Task<Status> init(ServiceContext&) override { co_return Status{}; }
  Task<Status> before_start(ServiceContext&) override { co_return Status{}; }
  Task<Status> start(ServiceContext&) override { co_return Status{}; }
  Task<Status> after_start(ServiceContext&) override { co_return Status{}; }
  Task<Status> before_shutdown(ServiceContext&) override { co_return Status{}; }
  Task<Status> shutdown(ServiceContext&) override { co_return Status{}; }
  Task<Status> after_shutdown(ServiceContext&) override { co_return Status{}; }
};

}  // namespace

std::unique_ptr<ServiceModule> make_python_service_module(PythonModuleRecord record) {
  return std::make_unique<PythonServiceModule>(std::move(record));
}

std::unique_ptr<AsyncServiceModule> make_python_async_module(PythonModuleRecord record) {
  return std::make_unique<PythonAsyncModule>(std::move(record));
}

}  // namespace zolk::app
