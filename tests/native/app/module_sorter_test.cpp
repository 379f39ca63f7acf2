// Dependency ordering: the level structure, priorities, swap-removal positions and errors.
#include "app/module_sorter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zolk::app {
namespace {

// "P" or "Q:5" or "R>P,Q" or "S:-1>P": name, optional priority, optional dependencies.
ModuleSlot slot(const std::string& spec) {
  PythonModuleRecord r;
  std::string rest = spec;
  if (auto gt = rest.find('>'); gt != std::string::npos) {
    std::stringstream deps(rest.substr(gt + 1));
    for (std::string d; std::getline(deps, d, ',');) r.dependencies.push_back(d);
    rest.erase(gt);
  }
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    r.priority = std::stoi(rest.substr(colon + 1));
    rest.erase(colon);
  }
  r.name = rest;
  return ModuleSlot{make_python_service_module(std::move(r))};
}

std::string order(std::initializer_list<const char*> specs) {
  std::vector<ModuleSlot> slots;
  for (const char* s : specs) slots.push_back(slot(s));
  auto sorted = sort_modules(std::move(slots));
  if (!sorted.ok()) return sorted.error().display();
  std::string out;
  for (const ModuleSlot& s : *sorted) {
    if (!out.empty()) out += ' ';
    out.append(s.name());
  }
  return out;
}

TEST(ModuleSorterTest, Orders) {
  EXPECT_EQ(order({}), "");
  EXPECT_EQ(order({"P", "Q", "R"}), "P Q R");
  EXPECT_EQ(order({"P", "Q:5", "R:5"}), "Q R P");
  EXPECT_EQ(order({"P:10>Q", "Q"}), "Q P");
  EXPECT_EQ(order({"N:-1", "Z"}), "Z N");
  // Taking P out of position 0 moves R there, so R comes before Q at the next level.
  EXPECT_EQ(order({"P", "Q>P", "R>P", "S"}), "P S R Q");
  EXPECT_EQ(order({"D>A,A", "A"}), "A D");
  // A dependent of a shared name waits for every module of that name.
  EXPECT_EQ(order({"X", "U>X", "Y>X2", "X2", "X>X2"}), "X X2 X Y U");
}

TEST(ModuleSorterTest, Errors) {
  EXPECT_EQ(order({"R", "P>Q", "Q>P", "S>P"}), "Circular dependency detected: S -> P -> Q");
  EXPECT_EQ(order({"self>self"}), "Circular dependency detected: self");
  EXPECT_EQ(order({"P>Q", "Q>P", "A>ghost,other"}), "Module A depends on missing module: ghost");
}

}  // namespace
}  // namespace zolk::app
