// The registry behind target.h, and the libFuzzer entry point of a binary that links exactly one
// target (built with ZOLK_FUZZ_MAIN by the fuzz build only).
#include "target.h"

#include <cstdint>
#include <cstdlib>

namespace zolk::fuzz {

static std::vector<Target>& registry() {
  static std::vector<Target> all;
  return all;
}

const std::vector<Target>& targets() { return registry(); }

Registration::Registration(std::string_view name, EntryPoint run) { registry().push_back({name, run}); }

}  // namespace zolk::fuzz

#ifdef ZOLK_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zolk::fuzz::EntryPoint run = [] {
    if (zolk::fuzz::targets().size() != 1) std::abort();
    return zolk::fuzz::targets().front().run;
  }();
  run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
