// Replays every kept fuzz input (tests/fuzz/<target>/) through its target's entry point, so that
// each past finding stays fixed without a fuzzer or clang. A crash here names the target; the
// input is the file named in the trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fuzz/target.h"

namespace zolk::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpusRoot = ZOLK_FUZZ_CORPUS_DIR;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryKeptInputRunsClean) {
  const fs::path dir = kCorpusRoot / std::string(GetParam().name);
  ASSERT_TRUE(fs::is_directory(dir)) << dir << ": every target keeps its seeds";
  size_t replayed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::string input = file_bytes(entry.path());
    GetParam().run(input);
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// A corpus whose target was renamed or dropped would otherwise silently stop being replayed.
TEST(CorpusLayout, EveryCorpusHasATarget) {
  std::set<std::string> names;
  for (const Target& t : targets()) names.emplace(t.name);
  for (const fs::directory_entry& entry : fs::directory_iterator(kCorpusRoot)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name == "targets") continue;
    EXPECT_TRUE(names.count(name)) << name;
  }
}

}  // namespace
}  // namespace zolk::fuzz
