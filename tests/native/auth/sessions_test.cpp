// Session records: what each field left out becomes.
#include "auth/sessions.h"

#include <gtest/gtest.h>

#include <climits>

namespace zolk::auth {
namespace {

TEST(Sessions, FieldsLeftOutTakeTheirDefaultsFromNow) {
  Session s = make_session_at(5000, {.user_id = "alice"});
  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_EQ(s.id[14], '4');
  EXPECT_EQ(s.id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(s.user_id, "alice");
  EXPECT_EQ(s.created_at, 5000u);
  EXPECT_EQ(s.last_accessed, 5000u);
  EXPECT_EQ(s.expires_at, 5000u + 28800);
  EXPECT_TRUE(s.data.empty());
  EXPECT_FALSE(s.ip_address || s.user_agent);
  EXPECT_NE(make_session_at(5000, {.user_id = "alice"}).id, s.id);
}

TEST(Sessions, TheDefaultExpiryCountsFromNowNotFromAGivenCreationTime) {
  Session s = make_session_at(5000, {.id = "", .user_id = "u", .created_at = 100, .ip_address = "x"});
  EXPECT_EQ(s.id, "");
  EXPECT_EQ(s.created_at, 100u);
  EXPECT_EQ(s.last_accessed, 5000u);
  EXPECT_EQ(s.expires_at, 5000u + 28800);
  EXPECT_EQ(s.ip_address, "x");
  // Given values are kept as they are, even an expiry before the creation.
  Session given = make_session_at(5000, {.user_id = "u", .created_at = 9, .last_accessed = 8, .expires_at = 7,
                                         .data = std::unordered_map<std::string, std::string>{{"k", "v"}}});
  EXPECT_EQ(given.expires_at, 7u);
  EXPECT_EQ(given.data.at("k"), "v");
  EXPECT_EQ(make_session_at(UINT64_MAX - 5, {.user_id = "u"}).expires_at, UINT64_MAX);
}

}  // namespace
}  // namespace zolk::auth
