// Python module declarations as synchronous and asynchronous modules.
#include "core/module.h"

namespace zolk {
namespace {

// Returns views into the strings of `names`, not copies, so each view stays valid only while that
// vector lives and is left unchanged; in this file that vector is the record owned by the module
// that asks.
std::vector<std::string_view> views(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

// Takes its name, criticality, priority and dependency list from the one PythonModuleRecord it
// owns, and adds no behaviour of its own.
class PythonServiceModule final : public ServiceModule {
 public:
  explicit PythonServiceModule(PythonModuleRecord r) : r_(std::move(r)) {}
  std::string_view name() const override { return r_.name; }
  bool is_critical() const override { return r_.is_critical; }
  int32_t priority() const override { return r_.priority; }
  std::vector<std::string_view> dependencies() const override { return views(r_.dependencies); }

 private:
  PythonModuleRecord r_;
};

// Has the same record-backed identity for the coroutine interface. Each lifecycle step completes
// at once with a default-constructed Status, without suspending and without touching the context.
class PythonAsyncModule final : public AsyncServiceModule {
 public:
  explicit PythonAsyncModule(PythonModuleRecord r) : r_(std::move(r)) {}
  std::string_view name() const override { return r_.name; }
  bool is_critical() const override { return r_.is_critical; }
  int32_t priority() const override { return r_.priority; }
  std::vector<std::string_view> dependencies() const override { return views(r_.dependencies); }
  Awaitable<Status> init(ServiceContext&) override { co_return Status{}; }
  Awaitable<Status> before_start(ServiceContext&) override { co_return Status{}; }
  Awaitable<Status> start(ServiceContext&) override { co_return Status{}; }
  Awaitable<Status> after_start(ServiceContext&) override { co_return Status{}; }
  Awaitable<Status> before_shutdown(ServiceContext&) override { co_return Status{}; }
  Awaitable<Status> shutdown(ServiceContext&) override { co_return Status{}; }
  Awaitable<Status> after_shutdown(ServiceContext&) override { co_return Status{}; }

 private:
  PythonModuleRecord r_;
};

}  // namespace

// Takes the record by value and moves it into the new module, so later changes to the caller's
// copy do not reach the module.
std::unique_ptr<ServiceModule> make_python_service_module(PythonModuleRecord record) {
  return std::make_unique<PythonServiceModule>(std::move(record));
}

std::unique_ptr<AsyncServiceModule> make_python_async_module(PythonModuleRecord record) {
  return std::make_unique<PythonAsyncModule>(std::move(record));
}

}  // namespace zolk
