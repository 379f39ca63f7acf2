// The lifecycle driver. Locks: a read lock to count and to list the modules, per visit a
// read lock to select a slot and a write lock around its phases (held across the awaits of
// an asynchronous module), and a separate write lock to mark a slot failed. No lock of the
// module list is held while announcing or logging.
#include "app/app_runtime.h"

#include <fmt/format.h>

#include <array>

namespace zolk::app {

using hooks::HookKind;
using hooks::ModulePhase;

namespace {

constexpr std::array<ModulePhase, 1> kSyncInit = {ModulePhase::Init};
constexpr std::array<ModulePhase, 3> kSyncStart = {ModulePhase::BeforeStart, ModulePhase::Start,
                                                   ModulePhase::AfterStart};
constexpr std::array<ModulePhase, 3> kSyncShutdown = {ModulePhase::BeforeShutdown, ModulePhase::Shutdown,
                                                      ModulePhase::AfterShutdown};
constexpr std::array<ModulePhase, 4> kAsyncStart = {ModulePhase::AsyncInit, ModulePhase::AsyncBeforeStart,
                                                    ModulePhase::AsyncStart, ModulePhase::AsyncAfterStart};
constexpr std::array<ModulePhase, 3> kAsyncShutdown = {ModulePhase::AsyncBeforeShutdown, ModulePhase::AsyncShutdown,
                                                       ModulePhase::AsyncAfterShutdown};

Status call_sync_phase(ServiceModule& m, ModulePhase phase, ServiceContext& ctx) {
  switch (phase) {
    case ModulePhase::Init: return m.init(ctx);
    case ModulePhase::BeforeStart: return m.before_start(ctx);
    case ModulePhase::Start: return m.start(ctx);
    case ModulePhase::AfterStart: return m.after_start(ctx);
    case ModulePhase::BeforeShutdown: return m.before_shutdown(ctx);
    case ModulePhase::Shutdown: return m.shutdown(ctx);
    default: return m.after_shutdown(ctx);
  }
}

Task<Status> call_async_phase(AsyncServiceModule& m, ModulePhase phase, ServiceContext& ctx) {
  switch (phase) {
    case ModulePhase::AsyncInit: return m.init(ctx);
    case ModulePhase::AsyncBeforeStart: return m.before_start(ctx);
    case ModulePhase::AsyncStart: return m.start(ctx);
    case ModulePhase::AsyncAfterStart: return m.after_start(ctx);
    case ModulePhase::AsyncBeforeShutdown: return m.before_shutdown(ctx);
    case ModulePhase::AsyncShutdown: return m.shutdown(ctx);
    default: return m.after_shutdown(ctx);
  }
}

}  // namespace

AppRuntime::AppRuntime(ServiceContext context, std::vector<ModuleSlot> ordered_slots)
    : context_(std::move(context)), modules_(std::make_shared<ModuleList>()) {
  modules_->slots = std::move(ordered_slots);
}

Task<Status> AppRuntime::run(MainStep main_step) const {
  AppRuntime copy = *this;
  co_return co_await copy.lifecycle(std::move(main_step));
}

Status AppRuntime::announce(HookKind kind, std::optional<std::string> module, std::optional<ModulePhase> phase) const {
  return context_.hooks().emit_with(kind, context_, std::move(module), phase);
}

Status AppRuntime::announce_phases(HookKind kind, const std::string& name,
                                   Phases phases) const {
  for (ModulePhase phase : phases)
    if (Status s = announce(kind, name, phase); !s.ok()) return s;
  return {};
}

Task<std::vector<AppRuntime::PassEntry>> AppRuntime::pass_list(size_t count) {
  auto guard = co_await modules_->lock.read();
  std::vector<PassEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    if (i >= modules_->slots.size()) {
      entries.push_back({i, false, "", false});
      continue;
    }
    const ModuleSlot& slot = modules_->slots[i];
    bool healthy = !slot.failed;
    entries.push_back({i, healthy, healthy ? std::string(slot.name()) : "", healthy && slot.is_critical()});
  }
  co_return entries;
}

Task<std::optional<AppRuntime::Selected>> AppRuntime::select(size_t index, bool sync) {
  auto guard = co_await modules_->lock.read();
  if (index >= modules_->slots.size()) co_return std::nullopt;
  const ModuleSlot& slot = modules_->slots[index];
  if (slot.failed || slot.is_sync() != sync) co_return std::nullopt;
  co_return Selected{std::string(slot.name()), slot.is_critical()};
}

Task<std::optional<std::pair<ModulePhase, Error>>> AppRuntime::call_phases(
    size_t index, bool sync, Phases phases) {
  auto guard = co_await modules_->lock.write();
  if (index >= modules_->slots.size() || modules_->slots[index].is_sync() != sync) co_return std::nullopt;
  ModuleSlot& slot = modules_->slots[index];
  for (ModulePhase phase : phases) {
    Status s;
    if (sync) s = call_sync_phase(*slot.sync(), phase, context_);
    else s = co_await call_async_phase(*slot.async(), phase, context_);
    if (!s.ok()) co_return std::make_pair(phase, std::move(s).error());
  }
  co_return std::nullopt;
}

// A failed phase is logged; a critical module's failure ends the run, any other module is
// set aside for this run and every later one.
Task<Status> AppRuntime::failed(size_t index, const std::string& name, bool critical, ModulePhase phase,
                                     Error error) {
  (void)context_.logger().log_message(
      log::LogLevel::Error, "ZOLK.Runtime",
      fmt::format("module={} phase={} error={}", name, hooks::phase_label(phase), error.display()));
  if (critical) co_return error;
  auto guard = co_await modules_->lock.write();
  if (index < modules_->slots.size()) modules_->slots[index].failed = true;
  co_return Status{};
}

// One visit of a module: its phases under the write lock, then, when they all succeeded, one
// announcement per phase under `announce_as` (none for the initialisation pass). A failed
// phase is handled by failed().
Task<Status> AppRuntime::visit(size_t index, const Selected& module, bool sync, Phases phases,
                                    std::optional<HookKind> announce_as) {
  auto failure = co_await call_phases(index, sync, phases);
  if (failure) co_return co_await failed(index, module.name, module.critical, failure->first, std::move(failure->second));
  if (!announce_as) co_return Status{};
  co_return announce_phases(*announce_as, module.name, phases);
}

// The synchronous init and start passes act on the healthy entries of the pass list, and pass
// over a slot that an earlier pass of this run marked failed.
Task<Status> AppRuntime::sync_pass(const std::vector<PassEntry>& entries, Pass pass) {
  for (const PassEntry& e : entries) {
    if (!e.healthy) continue;
    auto selected = co_await select(e.index, true);
    if (!selected) continue;
    const Selected module{e.name, e.critical};
    Status s;
    if (pass == Pass::SyncInit) {
      s = announce(HookKind::BeforeModulesInit, e.name, ModulePhase::Init);
      if (s.ok()) s = co_await visit(e.index, module, true, kSyncInit, std::nullopt);
    } else {
      s = co_await visit(e.index, module, true, kSyncStart, HookKind::BeforeModulesStart);
    }
    if (!s.ok()) co_return s;
  }
  co_return Status{};
}

// The asynchronous start pass walks the list forwards, the shutdown passes backwards, each
// acting on the slots of its kind not marked failed.
Task<Status> AppRuntime::indexed_pass(size_t count, Pass pass) {
  const bool start = pass == Pass::AsyncStart;
  const bool sync = pass == Pass::SyncShutdown;
  const Phases phases = start ? Phases(kAsyncStart) : sync ? Phases(kSyncShutdown) : Phases(kAsyncShutdown);
  const HookKind kind = start ? HookKind::BeforeModulesStart : HookKind::BeforeModulesShutdown;
  for (size_t step = 0; step < count; ++step) {
    size_t i = start ? step : count - 1 - step;
    auto selected = co_await select(i, sync);
    if (!selected) continue;
    if (Status s = co_await visit(i, *selected, sync, phases, kind); !s.ok()) co_return s;
  }
  co_return Status{};
}

Task<Status> AppRuntime::lifecycle(MainStep main_step) {
  for (HookKind kind : {HookKind::Startup, HookKind::BeforeModulesInit})
    if (Status s = announce(kind); !s.ok()) co_return s;

  size_t count = 0;
  {
    auto guard = co_await modules_->lock.read();
    count = modules_->slots.size();
  }
  const std::vector<PassEntry> entries = co_await pass_list(count);

  if (Status s = co_await sync_pass(entries, Pass::SyncInit); !s.ok()) co_return s;
  for (HookKind kind : {HookKind::AfterModulesInit, HookKind::BeforeModulesStart})
    if (Status s = announce(kind); !s.ok()) co_return s;
  if (Status s = co_await sync_pass(entries, Pass::SyncStart); !s.ok()) co_return s;
  if (Status s = announce(HookKind::AfterModulesStart); !s.ok()) co_return s;
  if (Status s = co_await indexed_pass(count, Pass::AsyncStart); !s.ok()) co_return s;
  if (Status s = announce(HookKind::AfterModulesStart); !s.ok()) co_return s;

  Status main_result = co_await main_step();

  (void)announce(HookKind::BeforeModulesShutdown);  // the one announcement whose failure is ignored
  if (Status s = co_await indexed_pass(count, Pass::SyncShutdown); !s.ok()) co_return s;
  for (HookKind kind : {HookKind::AfterModulesShutdown, HookKind::BeforeModulesShutdown})
    if (Status s = announce(kind); !s.ok()) co_return s;
  if (Status s = co_await indexed_pass(count, Pass::AsyncShutdown); !s.ok()) co_return s;
  for (HookKind kind : {HookKind::AfterModulesShutdown, HookKind::Shutdown})
    if (Status s = announce(kind); !s.ok()) co_return s;
  co_return main_result;
}

}  // namespace zolk::app
