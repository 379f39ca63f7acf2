// Configuration files in YAML, through the flattening into dotted keys.
#include "../target.h"
#include "config_sources.h"

namespace zolk::fuzz {
namespace {

void run(std::string_view input) { flatten_keeping_entries_on_failure(&config::sources::flatten_yaml, input); }

const Registration kTarget("config_yaml", &run);

}  // namespace
}  // namespace zolk::fuzz
