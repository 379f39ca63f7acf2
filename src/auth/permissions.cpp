// Permissions, roles and the built-in roles; see permissions.h.
#include "auth/permissions.h"

#include <unicode/ustring.h>

#include <cassert>
#include <vector>

namespace zolk::auth {

Permission make_permission(std::optional<std::string> id, std::string name, std::string description,
                           std::string resource, std::string action) {
  // An explicit id is kept exactly as given. Otherwise resource "users" and action "read" give
  // "users:read".
  std::string derived = id ? std::move(*id) : resource + ":" + action;
  return Permission{std::move(derived), std::move(name), std::move(description), std::move(resource),
                    std::move(action)};
}

namespace {

// ICU's root-locale mapping is the full Unicode one, with the final-sigma context rule.
std::string unicode_lower(std::string_view text) {
  // Empty input returns at once, so no ICU call is made with a zero length.
  if (text.empty()) return {};
  // Stray bytes from a native caller become U+FFFD rather than cutting the name short.
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // Null-buffer preflight: ICU reports the needed UTF-16 length in units and sets an overflow
  // status. That is why the status is reset before the real call.
  u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), int32_t(text.size()), 0xfffd, nullptr, &status);
  // The extra unit leaves room for the terminator ICU writes.
  std::vector<UChar> utf16(size_t(units) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), int32_t(utf16.size()), &units, text.data(), int32_t(text.size()), 0xfffd,
                       nullptr, &status);
  // Lower-casing can lengthen a text (İ gives two code points); ask for the size first.
  status = U_ZERO_ERROR;
  // The empty locale selects the root mapping described above, so no locale-specific rule, such as
  // Turkish dotless i, applies.
  int32_t lower_units = u_strToLower(nullptr, 0, utf16.data(), units, "", &status);
  std::vector<UChar> lower(size_t(lower_units) + 1);
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), int32_t(lower.size()), utf16.data(), units, "", &status);
  status = U_ZERO_ERROR;
  int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, lower.data(), lower_units, &status);
  std::string out(size_t(bytes), '\0');
  status = U_ZERO_ERROR;
  // Passing bytes + 1 lets ICU write its terminator over the string's own trailing null, so the
  // length stays bytes.
  u_strToUTF8(out.data(), bytes + 1, &bytes, lower.data(), lower_units, &status);
  // This is checked only in builds where assert is active.
  assert(U_SUCCESS(status));
  return out;
}

Role builtin_role(const char* id, const char* name, const char* description,
                  std::initializer_list<const char*> permissions) {
  // Every built-in role is marked as a system role.
  return Role{id, name, description, {permissions.begin(), permissions.end()}, true};
}

}  // namespace

std::string role_id_from_name(std::string_view name) {
  std::string id = unicode_lower(name);
  // The replacement works byte by byte, which is sound because the byte 0x20 never occurs inside a
  // multi-byte UTF-8 sequence. "Content Editor" becomes "content_editor".
  for (char& c : id)
    if (c == ' ') c = '_';
  return id;
}

Role make_role(std::optional<std::string> id, std::string name, std::string description,
               std::unordered_set<std::string> permissions, bool is_system) {
  std::string derived = id ? std::move(*id) : role_id_from_name(name);
  return Role{std::move(derived), std::move(name), std::move(description), std::move(permissions), is_system};
}

PermissionManager::PermissionManager() {
  // The admin role holds the single entry "*" and the user role holds three permissions. Each is
  // stored under its id.
  for (Role role : {builtin_role("admin", "Administrator", "Full system access", {"*"}),
                    builtin_role("user", "User", "Standard user access",
                                 {"read:profile", "update:profile", "read:own_data"})})
    roles_.emplace(role.id, std::move(role));
}

}  // namespace zolk::auth
