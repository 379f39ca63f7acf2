// The e-mail address and IP address checks.
#include "../target.h"
#include "validation/validators.h"

namespace zolk::fuzz {
namespace {

void run(std::string_view input) {
  (void)validation::validate_email(input);
  (void)validation::validate_ip(input);
}

const Registration kTarget("email_ip", &run);

}  // namespace
}  // namespace zolk::fuzz
