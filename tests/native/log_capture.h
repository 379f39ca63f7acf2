// Test support: collects what the library reports through the log facade while a test
// runs, each line with its level, target and text. One capture at a time; it removes its
// sink when it ends. Each test formats the lines as its checks read best.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log_facade.h"

namespace zolk::test {

struct LoggedLine {
  platform::LogLevel level;
  std::string target;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard hold(shared().mu);
    if (shared().active) throw std::logic_error("a LogCapture is already collecting");
    shared().active = true;
    shared().lines.clear();
    platform::set_log_sink(&collect);
  }
  ~LogCapture() {
    platform::set_log_sink(nullptr);
    std::lock_guard hold(shared().mu);
    shared().active = false;
    shared().lines.clear();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in the order reported.
  std::vector<LoggedLine> lines() const {
    std::lock_guard hold(shared().mu);
    return shared().lines;
  }

  // Every line so far, which the capture then forgets.
  std::vector<LoggedLine> take() {
    std::lock_guard hold(shared().mu);
    return std::exchange(shared().lines, {});
  }

  // The texts of the lines at one level from one target, in the order reported.
  std::vector<std::string> texts(platform::LogLevel level, std::string_view target) const {
    std::vector<std::string> out;
    for (LoggedLine& line : lines())
      if (line.level == level && line.target == target) out.push_back(std::move(line.text));
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    bool active = false;
    std::vector<LoggedLine> lines;
  };
  static State& shared() {
    static State state;
    return state;
  }
  static void collect(platform::LogLevel level, std::string_view target, std::string_view text) {
    std::lock_guard hold(shared().mu);
    shared().lines.push_back({level, std::string(target), std::string(text)});
  }
};

}  // namespace zolk::test
