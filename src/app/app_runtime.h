// The application runtime: the service context and the dependency-ordered module list, and
// `run`, which drives one lifecycle: announcements on the hook bus, the synchronous and
// asynchronous start-up passes in list order, the main step, then the shutdown passes in
// reverse order. Covered by tests/python/test_runtime.py.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "app/module.h"
#include "app/service_context.h"
#include "platform/runtime/async_rwlock.h"

namespace zolk::app {

// The ordered slots behind an asynchronous reader-writer lock, shared by every copy of a
// runtime; `failed` flags persist from one run to the next.
struct ModuleList {
  platform::runtime::AsyncRwLock lock;
  std::vector<ModuleSlot> slots;
};

class AppRuntime {
 public:
  AppRuntime(ServiceContext context, std::vector<ModuleSlot> ordered_slots);

  const ServiceContext& context() const { return context_; }

  // One lifecycle on a copy of this runtime (phases and handlers get the copy's context).
  // Ends with the first failed announcement or critical failure, else with the main step's
  // result.
  using MainStep = std::function<Task<Status>()>;
  Task<Status> run(MainStep main_step) const;

 private:
  // The passes over the modules, in the order a lifecycle makes them.
  enum class Pass { SyncInit, SyncStart, AsyncStart, SyncShutdown, AsyncShutdown };
  using Phases = std::span<const hooks::ModulePhase>;
  struct PassEntry {
    size_t index;
    bool healthy;
    std::string name;
    bool critical;
  };
  struct Selected {
    std::string name;
    bool critical;
  };

  Task<Status> lifecycle(MainStep main_step);
  Status announce(hooks::HookKind kind, std::optional<std::string> module = std::nullopt,
                  std::optional<hooks::ModulePhase> phase = std::nullopt) const;
  Status announce_phases(hooks::HookKind kind, const std::string& name, Phases phases) const;
  Task<std::vector<PassEntry>> pass_list(size_t count);
  Task<std::optional<Selected>> select(size_t index, bool sync);
  Task<std::optional<std::pair<hooks::ModulePhase, Error>>> call_phases(size_t index, bool sync,
                                                                        Phases phases);
  Task<Status> failed(size_t index, const std::string& name, bool critical, hooks::ModulePhase phase, Error error);

  Task<Status> visit(size_t index, const Selected& module, bool sync, Phases phases,
                          std::optional<hooks::HookKind> announce_as);
  Task<Status> sync_pass(const std::vector<PassEntry>& entries, Pass pass);
  Task<Status> indexed_pass(size_t count, Pass pass);

  ServiceContext context_;
  std::shared_ptr<ModuleList> modules_;
};

}  // namespace zolk::app
