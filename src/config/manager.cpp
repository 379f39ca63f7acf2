// ConfigManager: the source list, `load`, and the environment source.
#include <sys/stat.h>

#include <algorithm>

#include "config/config.h"
#include "config/sources.h"
#include "core/os_error.h"
#include "fs/file_system.h"
#include "platform/text.h"

extern char** environ;

namespace zolk::config {
namespace {

constexpr std::string_view kEnvPrefix = "ZOLK_";

// The file name's extension, lower-cased: after the last dot, none for a name without a dot
// or whose only dot is its first character.
std::string extension_of(const std::filesystem::path& path) {
  std::optional<std::string> name = fs::paths::file_name(path);
  if (!name) return {};
  size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name->substr(dot + 1);
  return platform::is_valid_utf8(ext) ? platform::ascii_lower(ext) : std::string();
}

// A file that exists and cannot be read ends the load; the text names the file, since a
// load reads several.
Error read_failed(const std::filesystem::path& path, std::string_view description) {
  return Error::io(std::string(description) + ": " + debug_quote(fs::paths::to_text(path)));
}

// `budget` is what is left of kMaxTotalFileBytes for this load; a file read takes its size.
Status read_file_source(const std::filesystem::path& path, size_t& budget, config::sources::Entries& out) {
  struct stat st;
  // Missing or unreachable (a NUL byte makes a name the system cannot be asked about):
  // contributes nothing.
  if (fs::paths::has_nul(path) || ::stat(path.c_str(), &st) != 0) return {};
  std::string text;
  fs::ops::Refusal refused;
  size_t bound = std::min(config::sources::kMaxFileBytes, budget);
  if (std::error_code ec = fs::ops::read_regular_file(path, bound, text, refused)) {
    // Removed (or a directory on its path replaced) since the check above: missing, as if it
    // had been gone before it.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    return read_failed(path, os_error_text(ec));
  }
  // A file that is not regular may never end (a pipe, a device) or not open at all (a socket),
  // and one past the bound (its own or what the files before it left) would take gigabytes to
  // parse: skipped unread, as a file that does not parse.
  if (refused != fs::ops::Refusal::None) return {};
  budget -= text.size();
  if (!platform::is_valid_utf8(text)) return read_failed(path, "stream did not contain valid UTF-8");
  std::string ext = extension_of(path);
  // A file that does not parse is skipped silently, as a missing one is.
  if (ext == "yaml" || ext == "yml") (void)config::sources::flatten_yaml(text, out);
  else if (ext == "json") (void)config::sources::flatten_json(text, out);
  else if (ext == "toml") (void)config::sources::flatten_toml(text, out);
  return {};
}

void read_environment(config::sources::Entries& out) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    // Names or values that are not UTF-8 cannot be keys or text values: skipped.
    if (!platform::is_valid_utf8(name) || !platform::is_valid_utf8(value)) continue;
    std::string key = config::sources::env_key(name);
    if (!key.empty()) out.emplace_back(std::move(key), std::string(value));
  }
}

}  // namespace

namespace sources {

std::string env_key(std::string_view name) {
  if (name.substr(0, kEnvPrefix.size()) != kEnvPrefix) return {};
  std::string_view rest = name.substr(kEnvPrefix.size());
  std::string key;
  for (;;) {
    size_t sep = rest.find("__");
    key += platform::ascii_lower(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    key += '.';
    rest.remove_prefix(sep + 2);
  }
  return key;
}

}  // namespace sources

ConfigManager::ConfigManager() : store_(std::make_shared<GuardedLock<Config>>()) {}

ConfigManager ConfigManager::new_default() {
  ConfigManager m;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) {
    for (const char* name : {"qrn.yaml", "qrn.yml", "qrn.toml", "qrn.json"})
      m.add_file_source(cwd / "config" / name);
  }
  m.add_environment_source();
  (void)m.load();
  return m;
}

Status ConfigManager::load() {
  config::sources::Entries entries;
  size_t file_budget = config::sources::kMaxTotalFileBytes;
  for (const ConfigSource& source : sources_) {
    if (source.kind == ConfigSource::Kind::File) {
      if (Status s = read_file_source(source.path, file_budget, entries); !s.ok()) return s;
      if (on_reload_) on_reload_();
    } else {
      read_environment(entries);
    }
  }
  Config::Map fresh;
  fresh.reserve(entries.size());
  for (auto& [key, value] : entries) fresh.insert_or_assign(std::move(key), std::move(value));

  auto store = store_->write_safe("Failed to lock config for writing");
  if (!store.ok()) return Error::from_lock(store.error());
  *store = Config(std::move(fresh));
  return {};
}

Config ConfigManager::config() const {
  auto store = store_->read_safe("Failed to lock config for reading");
  if (!store.ok()) return {};
  return *store;
}

std::optional<std::string> ConfigManager::get(std::string_view key) const {
  auto store = store_->read_safe("Failed to lock config for reading");
  if (!store.ok()) return std::nullopt;
  return store->get(key);
}

}  // namespace zolk::config
