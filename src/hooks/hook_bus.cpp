// Hook registration and emission, and the names of kinds and phases.
#include <array>

#include "hooks/hooks.h"

namespace zolk::hooks {
namespace {

// Indexed by HookKind's underlying value, so the order must follow the enumerators; an entry
// missing at the end of a longer array would be an empty view.
constexpr std::array<std::string_view, kHookKindCount> kKindNames = {
    "Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
    "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload",
};

constexpr std::array<std::string_view, kModulePhaseCount> kPhaseNames = {
    "Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown", "AfterShutdown",
    "AsyncInit", "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart", "AsyncBeforeShutdown",
    "AsyncShutdown", "AsyncAfterShutdown",
};

// Same order as kPhaseNames; the lower-case forms, with underscores between words.
constexpr std::array<std::string_view, kModulePhaseCount> kPhaseLabels = {
    "init", "before_start", "start", "after_start", "before_shutdown", "shutdown", "after_shutdown",
    "async_init", "async_before_start", "async_start", "async_after_start", "async_before_shutdown",
    "async_shutdown", "async_after_shutdown",
};

}  // namespace

// The enumerator's value is the index: HookKind::AfterModulesInit is 3 and gives
// "AfterModulesInit".
std::string_view hook_kind_name(HookKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view module_phase_name(ModulePhase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }
std::string_view phase_label(ModulePhase phase) { return kPhaseLabels[static_cast<size_t>(phase)]; }

void HookBus::register_handler(HookKind kind, std::string id, HookHandler handler) {
  // The entry is built before the lock is taken, so the allocation and moves stay outside the
  // critical section.
  auto entry = std::make_shared<const Entry>(Entry{std::move(id), std::move(handler)});
  std::lock_guard lock(mu_);
  auto& current = lists_[static_cast<size_t>(kind)];
  // A copy, not an append in place: an emission may be iterating the old list through its
  // snapshot. A kind never registered has a null list and starts empty.
  auto next = current ? std::make_shared<List>(*current) : std::make_shared<List>();
  next->push_back(std::move(entry));
  current = std::move(next);
}

Status HookBus::emit_with(HookKind kind, const app::ServiceContext& ctx, std::optional<std::string> module,
                          std::optional<ModulePhase> phase) const {
  std::shared_ptr<const List> snapshot;
  {
    std::lock_guard lock(mu_);
    // Copying the pointer keeps this list alive through the whole emission, even if a registration
    // replaces it meanwhile.
    snapshot = lists_[static_cast<size_t>(kind)];
  }
  if (!snapshot || snapshot->empty()) return {};
  // One event, built once and passed by reference to every handler of this emission.
  const HookEvent event{kind, std::move(module), phase};
  for (const auto& entry : *snapshot) {
    // The first failing Status is returned as it is, and the handlers after it are not called.
    if (Status s = entry->handler(ctx, event); !s.ok()) return s;
  }
  return {};
}

}  // namespace zolk::hooks
