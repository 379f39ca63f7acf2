// Spawning, cancelling and waiting for the tasks of one call.
#include "platform/runtime/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <exception>

namespace zolk::platform::runtime {
namespace {

// The group of the blocking call running on this thread. CallTasks saves and restores it, so
// nested calls unwind to the outer group in order.
thread_local TaskGroup* t_current_group = nullptr;

}  // namespace

// idle_ expires at time_point::max, so a wait on it ends only when finished() cancels it.
TaskGroup::TaskGroup(boost::asio::any_io_executor executor)
    : executor_(executor), idle_(executor, boost::asio::steady_timer::time_point::max()) {}

TaskGroup::~TaskGroup() { assert(tasks_.empty() && "a task group must be waited for before it goes"); }

void TaskGroup::spawn(boost::asio::awaitable<void> task) {
  // List iterators stay valid while other tasks come and go, so each completion erases exactly its
  // own signal, and the bound slot lets cancel_all reach the task.
  auto it = tasks_.emplace(tasks_.end());
  boost::asio::co_spawn(executor_, std::move(task),
                        boost::asio::bind_cancellation_slot(it->slot(), [this, it](std::exception_ptr) { finished(it); }));
}

void TaskGroup::finished(std::list<boost::asio::cancellation_signal>::iterator task) {
  tasks_.erase(task);
  // Cancelling the never-expiring timer wakes wait_all, which then checks the list again.
  if (tasks_.empty()) idle_.cancel();
}

void TaskGroup::cancel_all() {
  // Emitting may finish a task at once only through a posted completion, so the list stays
  // intact while it is walked.
  for (auto& signal : tasks_) signal.emit(boost::asio::cancellation_type::terminal);
}

// as_tuple keeps the cancellation's operation_aborted from being thrown; the loop goes on while
// any task spawned meanwhile remains.
boost::asio::awaitable<void> TaskGroup::wait_all() {
  while (!tasks_.empty()) co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

TaskGroup* current_task_group() { return t_current_group; }

void spawn(boost::asio::awaitable<void> task) {
  assert(t_current_group && "spawn needs a blocking call running on this thread");
  t_current_group->spawn(std::move(task));
}

// Keeps the outer group so the destructor puts it back.
CallTasks::CallTasks(TaskGroup* group) : outer_(t_current_group) { t_current_group = group; }
CallTasks::~CallTasks() { t_current_group = outer_; }

}  // namespace zolk::platform::runtime
