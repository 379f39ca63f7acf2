// The hook bus: synchronous announcements of lifecycle steps to registered handlers, with
// the hook kinds, module phases and the event record. Covered by
// tests/native/hooks/hook_bus_test.cpp and tests/python/test_hooks.py.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zolk::app {
class ServiceContext;  // handlers receive the application's context; hooks never needs its definition
}

namespace zolk::hooks {

enum class HookKind : uint8_t {
  Startup, Shutdown, BeforeModulesInit, AfterModulesInit, BeforeModulesStart, AfterModulesStart,
  BeforeModulesShutdown, AfterModulesShutdown, ConfigReload,
};
inline constexpr size_t kHookKindCount = 9;

enum class ModulePhase : uint8_t {
  Init, BeforeStart, Start, AfterStart, BeforeShutdown, Shutdown, AfterShutdown,
  AsyncInit, AsyncBeforeStart, AsyncStart, AsyncAfterStart, AsyncBeforeShutdown, AsyncShutdown,
  AsyncAfterShutdown,
};
inline constexpr size_t kModulePhaseCount = 14;

std::string_view hook_kind_name(HookKind kind);        // "BeforeModulesInit"
std::string_view module_phase_name(ModulePhase phase);  // "AsyncInit"
std::string_view phase_label(ModulePhase phase);        // "async_init"

struct HookEvent {
  HookKind kind;
  std::optional<std::string> module;  // absent and empty are different
  std::optional<ModulePhase> phase;
};

// Called on the emitting thread; must be safe to call from any thread.
using HookHandler = std::function<Status(const app::ServiceContext&, const HookEvent&)>;

// Handlers per kind, called in registration order; the first failure ends an emission.
//
// The bus has a lock of its own, so any holder of a shared handle may register, also while
// an application runs. An emission takes a snapshot of the kind's list under the lock and
// calls the handlers outside it: a handler may register another handler without deadlock
// (the new one is called from the next emission on).
class HookBus {
 public:
  void register_handler(HookKind kind, std::string id, HookHandler handler);
  Status emit_with(HookKind kind, const app::ServiceContext& ctx, std::optional<std::string> module,
                   std::optional<ModulePhase> phase) const;

 private:
  struct Entry {
    std::string id;
    HookHandler handler;
  };
  using List = std::vector<std::shared_ptr<const Entry>>;

  mutable std::mutex mu_;
  // Copy-on-write lists: registration replaces a kind's list, emission shares the current one.
  std::array<std::shared_ptr<const List>, kHookKindCount> lists_;
};

}  // namespace zolk::hooks
