// Internal to src/fs: what a file that an atomic write replaces keeps, read from the old file
// and given to the new one: its mode, owner and group, and its extended attributes with the
// access ACL among them, as far as the process may. Defined in kept_metadata.cpp; covered by
// tests/python/test_fs.py and tests/native/fs/kept_metadata_test.cpp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct stat;

namespace zolk::fs::kept_metadata {

struct Attribute {
  std::string name;
  std::string value;
};

struct KeptMetadata {
  mode_t mode;  // the permission bits with the set-ID and sticky bits
  uid_t owner;
  gid_t group;
  std::vector<Attribute> attributes;  // the extended attributes, the access ACL among them
};

// What the regular file at `path` (not a link), whose lstat is `st`, gives the file that
// replaces it. An attribute the process may not read (user.* of a file it may not read) is
// left out; any other failure to read one comes back, since without its ACL the new file could
// grant more than the old one.
std::error_code read(const std::filesystem::path& path, const struct stat& st, KeptMetadata& kept);

// Gives the file open on `fd`, written and not yet flushed, and made with its writer's
// permission bits alone (0600), what `kept` holds: the owner and group where the process may
// set them (the group alone where it may not give the owner), then the attributes, the ACL
// last, then the mode. At no moment does the file grant more than the old one did: the mode,
// which widens it, comes last; a file that cannot keep the group is narrowed
// (for_another_group). An attribute the process may not set (security.* or trusted.*
// unprivileged) is skipped; an ACL so skipped leaves the mode narrowed (narrowed_mode). Returns
// the name of the step that failed ("chmod", "setxattr"), its error in `ec`, or null.
const char* give(int fd, const KeptMetadata& kept, std::error_code& ec);

// The permissions a new file is given: its mode, with the set-ID and sticky bits, and its
// access ACL's bytes, if any.
struct Grants {
  mode_t mode;
  std::optional<std::string> acl;
  bool operator==(const Grants&) const = default;
};

// `grants` narrowed for a file that is the writer's group's, not the old file's (#70): that
// group's members got no more than others from the old file, while the old group's members, now
// among others, would get the other bits. So the group and others each get only what the old
// owning group and others both got (under an ACL, its named groups too, whose members it did
// not judge as others): the group's and other bits, or the ACL's owning group and other
// entries, narrowed to that. An ACL's mask, what its named users and groups get, stays.
Grants for_another_group(Grants grants);

// The mode `mode` narrowed to what the access ACL `acl` (the bytes of system.posix_acl_access)
// grants the owning group and others, for a file that cannot have the ACL: its group bits no
// wider than the owning group's entry under the mask, its other bits no wider than the other
// entry. Under an ACL the mode's group bits are the mask, which a named user's grant widens: on
// their own they would give the owning group what only that user had. An ACL that cannot be
// read leaves only the owner's bits.
mode_t narrowed_mode(mode_t mode, std::string_view acl);

}  // namespace zolk::fs::kept_metadata
