// The depth-limited JSON reader and the pretty writer of json.h.
#include "platform/json.h"

#include <cmath>

#include "platform/text.h"

namespace zolk::platform {
namespace {

using Json = nlohmann::json;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's DOM builder with a depth count in front; returning false stops the parse.
class LimitedParser : public DomParser {
 public:
  explicit LimitedParser(Json& root) : DomParser(root, false) {}

  bool start_object(std::size_t n) { return enter() && DomParser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && DomParser::start_array(n); }
  bool end_object() { --depth_; return DomParser::end_object(); }
  bool end_array() { --depth_; return DomParser::end_array(); }
  bool number_float(double v, const std::string& text) {
    if (!std::isfinite(v)) {
      error = "number out of range: " + excerpt(text);
      return false;
    }
    return DomParser::number_float(v, text);
  }
  // The library's text quotes the token it stopped at, which may be a string or number of
  // any length: only an excerpt of it stays.
  template <class Exception>
  bool parse_error(std::size_t, const std::string& last_read, const Exception& e) {
    error = e.what();
    if (last_read.size() > kExcerptBytes) {
      if (size_t at = error.rfind(last_read); at != std::string::npos)
        error.replace(at, last_read.size(), excerpt(last_read));
    }
    return false;
  }

  std::string error;

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  int depth_ = 0;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string& error) {
  Json root;
  LimitedParser sax(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    error = sax.error.empty() ? "invalid JSON" : sax.error;
    return std::nullopt;
  }
  return root;
}

bool pretty_json(const Json& value, std::string& out, std::string& error) {
  try {
    out = value.dump(2, ' ', false, Json::error_handler_t::strict);
    return true;
  } catch (const Json::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace zolk::platform
