// The fuzz targets: one entry point per parser of outside input, each taking arbitrary bytes.
// Every file under tests/fuzz/targets/ registers one; CMake builds each into a libFuzzer binary
// (ZOLK_FUZZ=ON, scripts/fuzz.sh), and the native suite links them all to replay the corpora
// under tests/fuzz/<target>/ (tests/native/fuzz/corpus_replay_test.cpp).
#pragma once

#include <string_view>
#include <vector>

namespace zolk::fuzz {

// Must not crash, leak, hang or reach undefined behaviour on any input.
using EntryPoint = void (*)(std::string_view input);

struct Target {
  std::string_view name;
  EntryPoint run;
};

// Every target linked into this program, in registration order.
const std::vector<Target>& targets();

// Adds a target at static initialisation: `const Registration kTarget("name", &run);`.
struct Registration {
  Registration(std::string_view name, EntryPoint run);
};

}  // namespace zolk::fuzz
