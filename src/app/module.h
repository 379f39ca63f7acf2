// What a module of an application is: the synchronous and asynchronous contracts, and the
// slot an application keeps each module in. Phases get the service context for change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace zolk::app {

class ServiceContext;

// Every phase succeeds at once unless a module overrides it.
class ServiceModule {
 public:
  virtual ~ServiceModule() = default;
  virtual std::string_view name() const = 0;
  virtual bool is_critical() const = 0;
  virtual int32_t priority() const { return 0; }
  virtual std::vector<std::string_view> dependencies() const { return {}; }
  virtual Status init(ServiceContext&) { return {}; }
  virtual Status before_start(ServiceContext&) { return {}; }
  virtual Status start(ServiceContext&) { return {}; }
  virtual Status after_start(ServiceContext&) { return {}; }
  virtual Status before_shutdown(ServiceContext&) { return {}; }
  virtual Status shutdown(ServiceContext&) { return {}; }
  virtual Status after_shutdown(ServiceContext&) { return {}; }
};

// The same operations; the runtime awaits each phase before calling the next.
class AsyncServiceModule {
 public:
  virtual ~AsyncServiceModule() = default;
  virtual std::string_view name() const = 0;
  virtual bool is_critical() const = 0;
  virtual int32_t priority() const = 0;
  virtual std::vector<std::string_view> dependencies() const = 0;
  virtual Task<Status> init(ServiceContext& ctx) = 0;
  virtual Task<Status> before_start(ServiceContext& ctx) = 0;
  virtual Task<Status> start(ServiceContext& ctx) = 0;
  virtual Task<Status> after_start(ServiceContext& ctx) = 0;
  virtual Task<Status> before_shutdown(ServiceContext& ctx) = 0;
  virtual Task<Status> shutdown(ServiceContext& ctx) = 0;
  virtual Task<Status> after_shutdown(ServiceContext& ctx) = 0;
};

// One module of an application; `failed` is set by the runtime when a non-critical module
// fails a phase, and never cleared.
struct ModuleSlot {
  std::variant<std::unique_ptr<ServiceModule>, std::unique_ptr<AsyncServiceModule>> module;
  bool failed = false;

  bool is_sync() const { return module.index() == 0; }
  ServiceModule* sync() const { return is_sync() ? std::get<0>(module).get() : nullptr; }
  AsyncServiceModule* async() const { return is_sync() ? nullptr : std::get<1>(module).get(); }
  std::string_view name() const { return is_sync() ? sync()->name() : async()->name(); }
  bool is_critical() const { return is_sync() ? sync()->is_critical() : async()->is_critical(); }
  int32_t priority() const { return is_sync() ? sync()->priority() : async()->priority(); }
  std::vector<std::string_view> dependencies() const {
    return is_sync() ? sync()->dependencies() : async()->dependencies();
  }
};

// The fields a Python module class records; the application holds a copy of them.
struct PythonModuleRecord {
  std::string name;
  std::vector<std::string> dependencies;
  int32_t priority = 0;
  bool is_critical = true;
};

// Python module declarations as modules: they answer with their record, and every phase
// succeeds at once. No Python code is ever called through them.
std::unique_ptr<ServiceModule> make_python_service_module(PythonModuleRecord record);
std::unique_ptr<AsyncServiceModule> make_python_async_module(PythonModuleRecord record);

}  // namespace zolk::app
