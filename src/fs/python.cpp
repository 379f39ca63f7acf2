// The Python face of the file-system helper (ZOLKFileSystem). Paths cross as str; paths
// returned are decoded with invalid UTF-8 replaced. Covered by tests/python/test_fs.py.
#include "fs/file_system.h"
#include "platform/json.h"
#include "py/bind/bind.h"
#include "py/bind/blocking.h"

namespace zolk {
namespace {

using Path = std::filesystem::path;

// Converts through fs::paths::to_text. Every method below that hands a path back to Python goes
// through here, so they all decode it the same way.
std::string text(const Path& p) { return fs::paths::to_text(p); }

// Result<Path> as Result<str>, for the methods that return the path they made.
Result<std::string> as_text(Result<Path> r) {
  // On failure the error moves across as the string result's error. The raises wrapper around the
  // caller then reports it like any other failure.
  if (!r.ok()) return std::move(r).error();
  // On success only the path's text is returned, e.g. the directory safe_mkdir or
  // ensure_parent_dir produced.
  return text(r.value());
}

// write_json takes JSON text: text that does not parse is the caller's ValueError, before
// anything is written.
py::Checked<void> write_json_text(const fs::FileSystem& files, std::string path, std::string_view value) {
  std::string error;
  // The value is parsed before write_json is reached. Malformed text therefore never touches the
  // file system.
  std::optional<nlohmann::json> doc = platform::parse_json(value, error);
  // A parse failure is a ValueError carrying the parser's message. A failed write below is a
  // RuntimeError instead, so Python callers can tell bad input apart from an I/O failure.
  if (!doc) return py::value_error("Invalid JSON: " + error);
  // The parsed document, not the original text, is handed to write_json. How it lands on disk is
  // decided there.
  if (Status s = files.write_json(path, *doc); !s.ok())
    return py::runtime_error("Failed to write JSON: " + s.error().display());
  // An empty Checked is the success case, with nothing to return.
  return {};
}

// read_text as a blocking call: a pipe or a device may keep it waiting, and Ctrl-C ends the wait.
py::Blocked<std::string> read_text_hearing_signals(const fs::FileSystem& files, const std::string& path) {
  // The result is a Blocked, so a caller must check interrupted() before looking at result(), as
  // read_json_text does.
  return py::run_inline_hearing_signals([&] { return files.read_text(path); });
}

// read_json hands back JSON text: the file's document, pretty-printed as write_json writes it.
py::Blocked<std::string> read_json_text(const fs::FileSystem& files, std::string path) {
  // Reading goes through the same signal-hearing helper as read_text, so a JSON path that is a
  // FIFO or device can be left with Ctrl-C.
  py::Blocked<std::string> content = read_text_hearing_signals(files, path);
  // An interruption is passed back untouched before result() is inspected. Ctrl-C therefore stays
  // an interruption and is not reworded as a read failure.
  if (content.interrupted()) return content;
  if (!content.result().ok()) return py::runtime_error("Failed to read JSON: " + content.result().error().display());
  // out is filled by pretty_json only if serializing succeeds; error collects the message from
  // whichever step fails.
  std::string error, out;
  // Unlike write_json, content that does not parse raises RuntimeError, not ValueError: the text
  // came from the file, not from the caller.
  std::optional<nlohmann::json> doc = platform::parse_json(content.result().value(), error);
  if (!doc) return py::runtime_error("Failed to read JSON: json read failed: " + error);
  // The document is re-serialized rather than returned as read. A file holding {"b":1,"a":[2]} on
  // one line comes back in the multi-line layout write_json produces.
  if (!platform::pretty_json(*doc, out, error)) return py::runtime_error("Failed to serialize JSON: " + error);
  // The text is wrapped in a successful Result, which converts to the Blocked return type.
  return Result<std::string>(std::move(out));
}

}  // namespace

// Registers ZOLKFileSystem with its constructor, one static factory and the file and directory
// methods.
void bind_fs(py::Registry& r) {
  // The file system is held by value. Each method lambda receives it by reference, and none of
  // them changes it.
  r.cls<fs::FileSystem>("ZOLKFileSystem",
                    "Public-facing filesystem class. The project root, the application directory "
                    "(.qrn under the root) with its category directories, and atomic writes.")
      .init("ZOLKFileSystem(project_root)", [](std::string root) { return fs::FileSystem(Path(root)); })
      .static_method("new_auto_root_py()", py::raises("Failed to create filesystem: {}", [] {
        // A failure becomes a Python error whose message is the pattern with the error text in
        // place of {}. Every raises wrapper below works the same way.
        return fs::FileSystem::new_auto_root();
      }), "A file system rooted at the working directory.")
      .method("atomic_write_text($self, path, text)", py::raises("Failed to write text: {}",
              [](const fs::FileSystem& files, std::string path, std::string_view text) {
                // The atomic write is an fs::ops free function that takes the file system as its
                // first argument.
                return fs::ops::atomic_write_text(files, path, text);
              }), "Writes the text through a temporary file flushed to disk and renamed over the target.")
      .method("atomic_write_bytes($self, path, data)", py::raises("Failed to write bytes: {}",
              [](const fs::FileSystem& files, std::string path, const py::ByteList& data) {
                // view() hands the collected bytes over as one buffer, whichever of the three
                // Python forms they came in.
                return fs::ops::atomic_write_bytes(files, path, data.view());
              }), "Writes bytes (bytes, bytearray or ints 0-255) as atomic_write_text writes text.")
      .method("read_text($self, path)", py::raises("Failed to read text: {}",
              [](const fs::FileSystem& files, std::string path) { return read_text_hearing_signals(files, path); }))
      .method("write_json($self, path, value)", &write_json_text,
              "Parses the JSON text and writes it pretty-printed (sorted members) with an atomic write.")
      .method("read_json($self, path)", &read_json_text, "The file's JSON document, pretty-printed, as a str.")
      .method("exists($self, path)", [](const fs::FileSystem& files, std::string path) { return files.exists(path); })
      .method("remove_file($self, path)", py::raises("Failed to remove file: {}",
              [](const fs::FileSystem& files, std::string path) { return files.remove_file(path); }))
      .method("remove_dir_all($self, path)", py::raises("Failed to remove directory: {}",
              [](const fs::FileSystem& files, std::string path) { return files.remove_dir_all(path); }))
      .method("copy_file($self, from, to)", py::raises("Failed to copy file: {}",
              [](const fs::FileSystem& files, std::string from, std::string to) { return files.copy_file(from, to); }))
      .method("append_text($self, path, text)", py::raises("Failed to append text: {}",
              [](const fs::FileSystem& files, std::string path, std::string_view text) {
                // Like read_text, the append runs under the signal-hearing wrapper, so a pipe or
                // device that keeps it waiting can be ended with Ctrl-C.
                return py::run_inline_hearing_signals([&] { return files.append_text(path, text); });
              }))
      .method("safe_mkdir($self, path)", py::raises("Failed to create directory: {}",
              [](const fs::FileSystem&, std::string path) { return as_text(fs::ops::safe_mkdir(path)); }))
      .method("ensure_parent_dir($self, path)", py::raises("Failed to ensure parent directory: {}",
              [](const fs::FileSystem& files, std::string path) { return as_text(files.ensure_parent_dir(path)); }))
      .method("get_project_root($self)", [](const fs::FileSystem& files) { return text(files.project_root()); })
      .method("get_app_dir($self)", [](const fs::FileSystem& files) { return text(fs::ops::app_dir(files.app_data_root())); })
      .method("get_logs_dir($self)", [](const fs::FileSystem& files) { return text(fs::ops::category_dir(files, "logs")); })
      .method("get_cache_dir($self)", [](const fs::FileSystem& files) { return text(fs::ops::category_dir(files, "cache")); })
      .method("get_reports_dir($self)", [](const fs::FileSystem& files) { return text(fs::ops::category_dir(files, "reports")); })
      .method("get_observability_dir($self)",
              [](const fs::FileSystem& files) { return text(fs::ops::category_dir(files, "observability")); })
      .method("get_temp_dir($self)", [](const fs::FileSystem& files) { return text(fs::ops::category_dir(files, "tmp")); })
      .method("ensure_category_path($self, category, path_or_name)",
              [](const fs::FileSystem& files, std::string_view category, std::string path) {
                // This returns the path text directly, not a Result. No raises wrapper is
                // involved, unlike ensure_parent_dir.
                return text(files.ensure_category_path(category, path));
              })
      .method("normalize_under_category($self, category, path_or_name)",
              [](const fs::FileSystem& files, std::string_view category, std::string path) {
                // As with ensure_category_path, the plain path text is returned with no error
                // wrapping.
                return text(files.normalize_under_category(category, path));
              });
}

}  // namespace zolk
