// Replies of an OAuth provider as the manager reads them: the body of a successful reply taken as
// one JSON document, then as a token endpoint's grant and as a user-information record. A
// refused body's error text quotes no more than an excerpt of it.
#include "../target.h"
#include <cstdlib>

#include "auth/oauth.h"

namespace zolk::fuzz {
namespace {

void run(std::string_view input) {
  platform::http::Response response;
  response.status = 200;
  response.body = std::string(input);
  Result<nlohmann::json> doc = platform::http::json_body(response);
  if (!doc.ok()) {
    // The reader's fixed wording plus an excerpt, each quoted character escaped at most 6 bytes.
    if (doc.error().text().size() > 256 + 6 * 64) std::abort();
    return;
  }
  (void)auth::token_from_reply(doc.value());
  (void)auth::user_from_reply(doc.value(), "provider");
}

const Registration kTarget("oauth_reply", &run);

}  // namespace
}  // namespace zolk::fuzz
