// sort_modules, level by level as Kahn's algorithm with a twist: the remaining list shrinks
// by swap-removal (the slot then last moves into each gap), so the modules left behind can
// change places, and priority ties between later levels are broken by those new positions.
// The counts are kept incrementally: a dependency on a name is resolved when the last
// remaining module of that name is placed, so each listing is visited once overall and the
// whole ordering is O(E + N log N) rather than a recount of every module at every level.
#include "app/module_sorter.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace zolk::app {

Result<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> slots) {
  const size_t n = slots.size();
  std::vector<std::string_view> name(n);
  std::unordered_map<std::string_view, size_t> remaining_with_name;
  for (size_t id = 0; id < n; ++id) {
    name[id] = slots[id].name();
    ++remaining_with_name[name[id]];
  }

  // Every name a module lists is borne by some module, or the first such listing (in input
  // order) is reported.
  std::unordered_map<std::string_view, std::vector<size_t>> listed_by;
  std::vector<uint64_t> unresolved(n, 0);
  for (size_t id = 0; id < n; ++id) {
    for (std::string_view dep : slots[id].dependencies()) {
      if (!remaining_with_name.count(dep))
        return Error(ErrorKind::MissingDependency, std::vector<std::string>{std::string(name[id]), std::string(dep)});
      listed_by[dep].push_back(id);
      ++unresolved[id];
    }
  }

  std::vector<size_t> at(n), pos(n);  // the remaining list: position -> id, id -> position
  for (size_t i = 0; i < n; ++i) at[i] = pos[i] = i;
  size_t remaining = n;

  std::vector<size_t> ready;
  for (size_t id = 0; id < n; ++id)
    if (unresolved[id] == 0) ready.push_back(id);

  std::vector<ModuleSlot> placed;
  placed.reserve(n);
  std::vector<std::pair<int32_t, size_t>> level;  // (priority, id)
  while (remaining > 0) {
    if (ready.empty()) {
      std::vector<std::string> cycle;
      for (size_t p = 0; p < remaining; ++p) cycle.emplace_back(name[at[p]]);
      return Error::circular_dependency(std::move(cycle));
    }
    level.clear();
    for (size_t id : ready) level.emplace_back(slots[id].priority(), id);
    std::sort(level.begin(), level.end(), [&](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : pos[a.second] < pos[b.second];
    });

    // Swap-removal in descending position order.
    std::sort(ready.begin(), ready.end(), [&](size_t a, size_t b) { return pos[a] > pos[b]; });
    for (size_t id : ready) {
      size_t p = pos[id], last = at[--remaining];
      at[p] = last;
      pos[last] = p;
    }

    ready.clear();
    for (const auto& [priority, id] : level) {
      placed.push_back(std::move(slots[id]));
      if (--remaining_with_name[name[id]] > 0) continue;
      for (size_t dependent : listed_by[name[id]])
        if (--unresolved[dependent] == 0) ready.push_back(dependent);
    }
  }
  return placed;
}

}  // namespace zolk::app
