// The exit work's parts and the exit handler that runs them (exit_work.h). Constant-initialised
// atomics only: parts are registered by static objects' constructors in any order, before
// `main` too, and a fork can copy no one-time guard held.
#include "platform/exit_work.h"

#include <atomic>
#include <cstdlib>

namespace zolk::platform::exit_work {
namespace {

using Work = void (*)();

constinit std::atomic<Work> g_parts[kParts] = {};
constinit std::atomic<bool> g_ran[kParts] = {};
constinit std::atomic<bool> g_waits_ended{false};
constinit std::atomic<bool> g_handler_set{false};

// In a Python process the hook ran first: the handler runs after finalisation, and waits for
// nothing.
void run_at_exit() {
  if (!ran_from_the_hook()) run();
}

void set_exit_handler() {
  if (!g_handler_set.exchange(true)) std::atexit(&run_at_exit);
}

// As the library loads, so that the handler runs after those a program registers later, as
// every exit handler of the library did.
[[maybe_unused]] const bool g_exit_handler = (set_exit_handler(), true);

}  // namespace

void set(Part part, Work work) {
  set_exit_handler();
  g_parts[int(part)].store(work);
}

void run() {
  for (int part = 0; part < kParts; ++part) {
    Work work = g_parts[part].load();
    if (work && !g_ran[part].exchange(true)) work();
  }
}

void run_before_the_interpreter_ends() {
  detail::hook_ran = true;
  run();
}

void the_interpreter_ended() { g_waits_ended = true; }

bool waits_ended() { return g_waits_ended.load(); }

}  // namespace zolk::platform::exit_work
