// The tasks one blocking call spawned: they run beside the call's main task on its loop and
// end when the call ends. Ending means a terminal cancellation to each task still running,
// after which the loop runs until they have all returned, so no task outlives the objects it
// borrowed from the call. Covered by tests/native/platform/task_group_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <list>

namespace zolk::platform::runtime {

// Confined to the thread that runs its loop: spawn and cancel from tasks of that loop only.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's loop. An exception escaping it is dropped, as for a
  // detached task.
  void spawn(boost::asio::awaitable<void> task);

  // Asks every running task to stop; each ends at its next cancellable wait.
  void cancel_all();

  // Completes once no task of the group is running.
  boost::asio::awaitable<void> wait_all();

  size_t running() const { return tasks_.size(); }

 private:
  void finished(std::list<boost::asio::cancellation_signal>::iterator task);

  boost::asio::any_io_executor executor_;
  std::list<boost::asio::cancellation_signal> tasks_;
  boost::asio::steady_timer idle_;  // never expires; cancelled when the group empties
};

// Spawns `task` into the task group of the blocking call running on this thread (see
// run_to_completion in loop.h). Asserts that such a call is running.
void spawn(boost::asio::awaitable<void> task);

// The group of the call running on this thread, or null. Set by CallTasks.
TaskGroup* current_task_group();

// Installs a group as the current one for the calling thread while it lives.
class CallTasks {
 public:
  explicit CallTasks(TaskGroup* group);
  ~CallTasks();
  CallTasks(const CallTasks&) = delete;
  CallTasks& operator=(const CallTasks&) = delete;

 private:
  TaskGroup* outer_;
};

}  // namespace zolk::platform::runtime
