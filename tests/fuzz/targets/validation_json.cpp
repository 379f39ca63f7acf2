// The validation JSON reader and the schema validator. The input is a schema text, a NUL byte
// and a document text; without a NUL the input serves as both.
#include <cstdlib>

#include "../target.h"
#include "validation/json_document.h"
#include "validation/schema.h"

namespace zolk::fuzz {
namespace {

void run(std::string_view input) {
  size_t nul = input.find('\0');
  std::string_view schema = input.substr(0, nul);
  std::string_view document = nul == std::string_view::npos ? input : input.substr(nul + 1);

  validation::read_json_document(document, [](const validation::JsonDocument& doc) {
    nlohmann::json value = doc.value();
    // The compact text of a value reads back as an equal value.
    if (!validation::json_equal(validation::parse_json_value(validation::compact_json_text(value)), value))
      std::abort();
  });
  (void)validation::SchemaValidator(schema).validate_json(document);
}

const Registration kTarget("validation_json", &run);

}  // namespace
}  // namespace zolk::fuzz
