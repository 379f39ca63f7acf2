// Role identifiers derived from names, permission identifiers, and the built-in roles.
#include "auth/permissions.h"

#include <gtest/gtest.h>

namespace zolk::auth {
namespace {

TEST(Permissions, RoleIdIsTheFullLowerCaseWithSpacesAsUnderscores) {
  std::pair<std::string, std::string> cases[] = {
      {"Content Editor", "content_editor"},
      {" Big  Boss ", "_big__boss_"},
      {"Tab\tStays\nToo", "tab\tstays\ntoo"},
      {"ÀÉÎ Øresund", "àéî_øresund"},
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος_σοφος"},  // a capital sigma ending a word becomes the final form
      {"İ", "i\u0307"},              // lengthens: I with a dot above becomes two code points
      {"", ""},
      {"A\xff" "B", "a\uFFFDb"},
  };
  for (auto& [name, id] : cases) EXPECT_EQ(role_id_from_name(name), id) << name;
  // "ΟΔΟΣ" must end in U+03C2 (final sigma), not U+03C3.
  EXPECT_EQ(role_id_from_name("ΟΔΟΣ"), "\u03bf\u03b4\u03bf\u03c2");
}

TEST(Permissions, GivenIdsAreKeptAndMissingOnesDerived) {
  EXPECT_EQ(make_permission(std::nullopt, "n", "d", "users", "read").id, "users:read");
  EXPECT_EQ(make_permission(std::nullopt, "n", "d", "", "").id, ":");
  EXPECT_EQ(make_permission("", "n", "d", "users", "read").id, "");
  EXPECT_EQ(make_role(std::nullopt, "Content Editor", "d", {}, false).id, "content_editor");
  EXPECT_EQ(make_role("", "Content Editor", "d", {}, false).id, "");
}

TEST(Permissions, ManagerStartsWithTheTwoSystemRoles) {
  PermissionManager m;
  ASSERT_EQ(m.roles().size(), 2u);
  const Role& admin = m.roles().at("admin");
  EXPECT_EQ(admin.id, "admin");
  EXPECT_EQ(admin.name, "Administrator");
  EXPECT_EQ(admin.description, "Full system access");
  EXPECT_EQ(admin.permissions, (std::unordered_set<std::string>{"*"}));
  EXPECT_TRUE(admin.is_system);
  const Role& user = m.roles().at("user");
  EXPECT_EQ(user.id, "user");
  EXPECT_EQ(user.name, "User");
  EXPECT_EQ(user.description, "Standard user access");
  EXPECT_EQ(user.permissions, (std::unordered_set<std::string>{"read:profile", "update:profile", "read:own_data"}));
  EXPECT_TRUE(user.is_system);
}

}  // namespace
}  // namespace zolk::auth
