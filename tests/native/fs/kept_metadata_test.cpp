// kept_metadata::narrowed_mode: the mode a rewritten file gets when it cannot have the old
// file's ACL, read from the ACL's bytes. Whole ACLs the kernel hands out are covered through
// the writes in tests/python/test_fs.py; here the shapes it does not (no mask, bytes that do
// not read as an ACL).
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "fs/kept_metadata_internal.h"

namespace zolk::fs {
namespace {

struct Entry {
  uint16_t tag, permissions;
  uint32_t id;
};

constexpr uint32_t kNoId = 0xFFFFFFFF;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

void append_little_endian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char(value >> (8 * i) & 0xFF);
}

std::string acl(std::initializer_list<Entry> entries, uint32_t version = 2) {
  std::string bytes;
  append_little_endian(bytes, version, 4);
  for (const Entry& e : entries) {
    append_little_endian(bytes, e.tag, 2);
    append_little_endian(bytes, e.permissions, 2);
    append_little_endian(bytes, e.id, 4);
  }
  return bytes;
}

TEST(NarrowedMode, GroupAndOtherBitsNoWiderThanTheAclGaveThem) {
  struct Case {
    const char* what;
    mode_t mode;
    std::string acl;
    mode_t narrowed;
  };
  const std::string named_user_reads =
      acl({{kUserObj, 6, kNoId}, {kUser, 4, 1000}, {kGroupObj, 0, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
  const Case cases[] = {
      {"the mask widened by a named user", 0640, named_user_reads, 0600},
      {"set-ID and sticky bits stay", 06640, named_user_reads, 06600},
      {"the owning group's entry under the mask",
       0770,
       acl({{kUserObj, 7, kNoId}, {kGroupObj, 7, kNoId}, {kGroup, 5, 50}, {kMask, 5, kNoId}, {kOther, 0, kNoId}}),
       0750},
      {"no mask: the group's own entry",
       0755,
       acl({{kUserObj, 7, kNoId}, {kGroupObj, 1, kNoId}, {kOther, 5, kNoId}}),
       0715},
      {"never wider than the mode", 0600, acl({{kUserObj, 6, kNoId}, {kGroupObj, 7, kNoId}, {kOther, 7, kNoId}}), 0600},
      {"no entries: nothing", 0666, acl({}), 0600},
      {"another version", 0644, acl({{kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}, 1), 0600},
      {"a torn entry", 0644, acl({{kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}).substr(0, 13), 0600},
      {"no bytes", 0644, "", 0600},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_metadata::narrowed_mode(c.mode, c.acl), c.narrowed) << c.what;
}

}  // namespace
}  // namespace zolk::fs
