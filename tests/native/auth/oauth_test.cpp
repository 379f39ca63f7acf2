// The OAuth records read from provider replies (which Python cannot see), the registry's
// exchanges ending early for unknown and disabled providers, and providers whose replies
// never end. The requests themselves are
// checked against the stub provider of tests/python/test_oauth.py.
#include "auth/oauth.h"

#include <gtest/gtest.h>

#include <climits>

#include "cache/backends/memory.h"
#include "net_peers.h"
#include "platform/runtime/loop.h"

namespace zolk::auth {
namespace {

using Json = nlohmann::json;

std::string dump(const OAuthToken& t) {
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "-";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return "'" + *v + "'";
    else return std::to_string(*v);
  };
  return "'" + t.access_token + "' '" + t.token_type + "' " + opt(t.refresh_token) + " " + opt(t.scope) + " " +
         opt(t.expires_in);
}

TEST(OAuthReplies, TokenFieldsTakeOnlyTheirJsonType) {
  struct Case { const char* reply; const char* token; };
  Case cases[] = {
      {R"({"access_token": "at"})", "'at' 'Bearer' - - -"},
      {R"({"access_token": "", "token_type": null, "refresh_token": "rt", "scope": "a b", "expires_in": 3600})",
       "'' 'Bearer' 'rt' 'a b' 3600"},
      {R"({"access_token": "at", "token_type": "bearer", "expires_in": -1, "scope": ["a"], "x": 1})",
       "'at' 'bearer' - - -1"},
      {R"({"access_token": "at", "token_type": "", "expires_in": 3600.0, "refresh_token": 5})", "'at' '' - - -"},
      {R"({"access_token": "at", "expires_in": "3600"})", "'at' 'Bearer' - - -"},
      {R"({"access_token": "at", "expires_in": 1e3})", "'at' 'Bearer' - - -"},
      {R"({"access_token": "at", "expires_in": 9223372036854775808})", "'at' 'Bearer' - - -"},
      {R"({"access_token": "at", "expires_in": 9223372036854775807})", "'at' 'Bearer' - - 9223372036854775807"},
      {R"({"access_token": "at", "expires_in": -9223372036854775808})", "'at' 'Bearer' - - -9223372036854775808"},
  };
  for (const Case& c : cases) {
    Result<OAuthToken> t = token_from_reply(Json::parse(c.reply));
    ASSERT_TRUE(t.ok()) << c.reply;
    EXPECT_EQ(dump(*t), c.token) << c.reply;
  }
  for (const char* reply : {R"({"error": "invalid_grant"})", R"(["at"])", R"("at")", R"({"access_token": null})",
                            R"({"ACCESS_TOKEN": "at"})"}) {
    Result<OAuthToken> t = token_from_reply(Json::parse(reply));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), "External error: Missing access_token");
  }
}

TEST(OAuthReplies, UserFieldsAndTheirOrderOfFaults) {
  Result<OAuthUserInfo> u =
      user_from_reply(Json::parse(R"({"id": "1", "email": "a@b", "name": null, "avatar_url": "http://i", "Id": 2})"),
                      "gh");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->id, "1");
  EXPECT_EQ(u->email, "a@b");
  EXPECT_EQ(u->name, std::nullopt);
  EXPECT_EQ(u->avatar_url, "http://i");
  EXPECT_EQ(u->provider, "gh");
  struct Case { const char* reply; const char* text; };
  for (Case c : {Case{R"({"id": 42, "email": "e"})", "Missing user id"}, Case{R"({})", "Missing user id"},
                 Case{R"([])", "Missing user id"}, Case{R"({"id": "1"})", "Missing email"},
                 Case{R"({"id": "1", "email": null})", "Missing email"}}) {
    Result<OAuthUserInfo> r = user_from_reply(Json::parse(c.reply), "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::ExternalError);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

OAuthProvider provider(std::string id, bool enabled) {
  // Port 1 refuses connections: an exchange that got past the registry would fail.
  return {id, "n", "c", "s", "http://127.0.0.1:1/a", "http://127.0.0.1:1/t", "http://127.0.0.1:1/u", {}, enabled};
}

template <class T>
Task<Result<T>> as_result(Task<T> t) { co_return co_await std::move(t); }
// The operation's value on a loop made for the call; the test fails on an error.
template <class T>
T run(Task<Result<T>> t) {
  Result<T> r = platform::runtime::block_on(std::move(t));
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}
template <class T>
T run(Task<T> t) { return run(as_result(std::move(t))); }

TEST(OAuthManager, ExchangesWithUnknownOrDisabledProvidersEndAtTheRegistry) {
  OAuthManager m(std::make_shared<cache::backends::MemoryCache>());
  ASSERT_TRUE(run(m.register_provider(provider("off", false))));
  ASSERT_TRUE(run(m.register_provider(provider("on", true))));
  for (std::string id : {"off", "OFF", "none"}) {
    EXPECT_EQ(run(m.exchange_code_for_token(id, "c", "r")), std::nullopt);
    EXPECT_EQ(run(m.refresh_token(id, "r")), std::nullopt);
    EXPECT_FALSE(run(m.get_user_info(id, "t")).has_value());
    EXPECT_FALSE(run(m.revoke_token(id, "t")));
  }
  EXPECT_FALSE(platform::runtime::block_on(m.revoke_token("on", "t")).ok());
  // The registry's lock is released on every path: a writer still gets in.
  EXPECT_TRUE(run((m.disable_provider("on"))));
}

// A provider answering every request with 200 and a gigabyte, as a body or as trailer lines after
// the last chunk: the exchanges that read the body fail as soon as it passes a limit, the
// revocation, which reads only the status, succeeds.
TEST(OAuthManager, AnEndlessReplyFailsTheExchangeQuickly) {
  using namespace std::chrono_literals;
  struct Case { const char* head; std::string_view unit; const char* text; };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "x",
       "External error: request or response body error: the reply body exceeds 1048576 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n", "X-Filler: abcd\r\n",
       "External error: request or response body error: the reply's header and trailer lines exceed 307200 bytes"},
  };
  for (const Case& c : cases) {
    test::Flooder endless(c.head, uint64_t(1) << 30, 64 * 1024, 0ms, c.unit);
    const std::string base = "http://127.0.0.1:" + std::to_string(endless.port());
    OAuthManager m(std::make_shared<cache::backends::MemoryCache>());
    ASSERT_TRUE(run(m.register_provider({"p", "n", "c", "s", base + "/a", base + "/t", base + "/u", {}, true})));
    const uint64_t resident_before = test::resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    Result<std::optional<OAuthToken>> token = platform::runtime::block_on(m.exchange_code_for_token("p", "c", "r"));
    ASSERT_FALSE(token.ok()) << c.head;
    EXPECT_EQ(token.error().display(), c.text);
    Result<std::optional<OAuthUserInfo>> user = platform::runtime::block_on(m.get_user_info("p", "t"));
    ASSERT_FALSE(user.ok()) << c.head;
    EXPECT_EQ(user.error().display(), c.text);
    EXPECT_TRUE(run(m.revoke_token("p", "t")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.head;
    EXPECT_LT(test::resident_bytes(), resident_before + (uint64_t(100) << 20)) << c.head;
  }
}

}  // namespace
}  // namespace zolk::auth
