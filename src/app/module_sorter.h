// Dependency ordering of an application's modules: level by level, each module after all it
// depends on, and within a level by priority, highest first. Covered by
// tests/native/app/module_sorter_test.cpp and the graphlib property test in
// tests/python/test_runtime.py.
#pragma once

#include <vector>

#include "app/module.h"

namespace zolk::app {

// Consumes the slots and returns them reordered, or MissingDependency / CircularDependency.
Result<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> slots);

}  // namespace zolk::app
