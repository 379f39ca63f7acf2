// Replies of an OAuth provider as the manager reads them: the body of a successful reply taken as
// one JSON document, then as a token endpoint's grant and as a user-information record.
#include "../target.h"
#include "auth/oauth.h"

namespace zolk::fuzz {
namespace {

void run(std::string_view input) {
  platform::http::Response response;
  response.status = 200;
  response.body = std::string(input);
  Result<nlohmann::json> doc = platform::http::json_body(response);
  if (!doc.ok()) return;
  (void)auth::token_from_reply(doc.value());
  (void)auth::user_from_reply(doc.value(), "provider");
}

const Registration kTarget("oauth_reply", &run);

}  // namespace
}  // namespace zolk::fuzz
