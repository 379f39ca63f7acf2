// The URL check, and the host parser on its own for special and other schemes.
#include "../target.h"
#include "validation/url.h"
#include "validation/validators.h"

namespace zolk::fuzz {
namespace {

void run(std::string_view input) {
  validation::is_valid_url(input);
  (void)validation::validate_url(input);
  validation::is_valid_host(input, true);
  validation::is_valid_host(input, false);
}

const Registration kTarget("url", &run);

}  // namespace
}  // namespace zolk::fuzz
