// Configuration files in TOML, through the flattening into dotted keys.
#include "../target.h"
#include "config_sources.h"

namespace zolk::fuzz {
namespace {

void run(std::string_view input) { flatten_keeping_entries_on_failure(&config::sources::flatten_toml, input); }

const Registration kTarget("config_toml", &run);

}  // namespace
}  // namespace zolk::fuzz
