// The library's one error type and its result. Errors are plain owned values: a kind and
// that kind's texts. Display and debug texts are built from one table in error.cpp.
// Covered by tests/native/core/error_test.cpp and tests/python/test_errors.py.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace zolk {

// Kinds in their fixed order: the index is the variant number Python sees.
enum class ErrorKind : uint8_t {
  Io, Serde, Config, Hook, Prometheus, ServiceMesh, InvalidState, InvalidInput,
  SecurityViolation, DeviceNotFound, DeviceAllocationFailed, AllocationNotFound,
  ModuleNotFound, ModuleInitFailed, ModuleStartFailed, ModuleShutdownFailed,
  CircularDependency, MissingDependency, Other, ExternalError, PoolError, DeviceError,
  RedisError, HttpClientError, TomlError, YamlError, Queue, FrameError,
};
inline constexpr int kErrorKindCount = 28;

class LockError;

class Error {
 public:
  // A kind with one text, or a kind with named text fields given in declaration order.
  // CircularDependency keeps its module list as the fields themselves.
  Error(ErrorKind kind, std::vector<std::string> fields) : kind_(kind), fields_(std::move(fields)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), fields_{std::move(text)} {}

  static Error other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
  static Error circular_dependency(std::vector<std::string> modules) {
    return {ErrorKind::CircularDependency, std::move(modules)};
  }
  // Conversions from the failures of the platform; each keeps only the failure's text.
  static Error io(const std::error_code& ec);
  static Error io(std::string_view description);
  static Error serde(std::string description) { return {ErrorKind::Serde, std::move(description)}; }
  static Error redis(std::string description) { return {ErrorKind::RedisError, std::move(description)}; }
  static Error from_lock(const LockError& e);

  ErrorKind kind() const { return kind_; }
  const std::vector<std::string>& fields() const { return fields_; }
  const std::string& text() const { return fields_.front(); }  // kinds with one text

  std::string display() const;
  std::string debug() const;

  // Static facts about a kind, from the table in error.cpp.
  static std::string_view kind_name(ErrorKind kind);
  static bool has_named_fields(ErrorKind kind);
  static const std::vector<std::string_view>& field_names(ErrorKind kind);

 private:
  ErrorKind kind_;
  std::vector<std::string> fields_;
};

// Rust-like debug quoting: the text between double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view text);
void append_debug_quote(std::string& out, std::string_view text);

// A value or an Error. Result<void> is plain success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return error_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Error& error() & { return std::get<1>(error_); }
  const Error& error() const& { return std::get<1>(error_); }
  Error&& error() && { return std::get<1>(std::move(error_)); }

 private:
  std::variant<std::monostate, Error> error_;
};

using Status = Result<void>;

}  // namespace zolk
