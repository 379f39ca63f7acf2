// Role-based access vocabulary: permissions, roles, and the permission manager, born holding
// the two built-in roles "admin" and "user". Nothing here interprets "*" or the
// "resource:action" form: no permission is checked anywhere yet.
// Covered by tests/native/auth/permissions_test.cpp and tests/python/test_auth.py.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zolk::auth {

struct Permission {
  std::string id;  // by convention "resource:action"
  std::string name;
  std::string description;
  std::string resource;
  std::string action;
};

struct Role {
  std::string id;
  std::string name;
  std::string description;
  std::unordered_set<std::string> permissions;
  bool is_system = false;
};

// Without an id, a permission's is "{resource}:{action}".
Permission make_permission(std::optional<std::string> id, std::string name, std::string description,
                           std::string resource, std::string action);

// A role id from its name: the full Unicode lower-case mapping (final sigma included), then
// every U+0020 space replaced by "_"; other white space stays and nothing is trimmed.
// Expects UTF-8, as every Python str gives; a stray byte becomes U+FFFD.
std::string role_id_from_name(std::string_view name);

// Without an id, a role's is role_id_from_name(name).
Role make_role(std::optional<std::string> id, std::string name, std::string description,
               std::unordered_set<std::string> permissions, bool is_system);

// The content is fixed at construction: the built-in roles, no permissions, no assignments.
// Immutable afterwards, so any thread may read it without locking.
class PermissionManager {
 public:
  PermissionManager();
  const std::unordered_map<std::string, Role>& roles() const { return roles_; }

 private:
  std::unordered_map<std::string, Role> roles_;
};

}  // namespace zolk::auth
