// Collects what the library reports through the diagnostics facade while a test runs, as
// "target: text" lines. One capture at a time; it removes the sink when it ends.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_facade.h"

namespace zolk::test {

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    platform::set_log_sink(&collect);
  }
  ~LogCapture() { platform::set_log_sink(nullptr); }

  std::vector<std::string> taken() const {
    std::lock_guard hold(mu());
    return lines();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void collect(platform::LogLevel level, std::string_view target, std::string_view text) {
    std::lock_guard hold(mu());
    const char* name = level == platform::LogLevel::Warn ? "WARN " : level == platform::LogLevel::Info ? "INFO " : "";
    lines().push_back(name + std::string(target) + ": " + std::string(text));
  }
};

}  // namespace zolk::test
