// Tables behind an asynchronous reader-writer lock, shared by reference counting among the
// copies of their owner, and the background-task list the mesh's parts keep that way.
// Covered by tests/native/service_mesh/records_test.cpp.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <vector>

#include "platform/runtime/async_rwlock.h"

namespace zolk::service_mesh {

// `entries` is read and replaced only under `lock`.
template <class T>
struct LockedTable {
  platform::runtime::AsyncRwLock lock;
  T entries;
};

template <class T>
using SharedTable = std::shared_ptr<LockedTable<T>>;

template <class T>
SharedTable<T> make_shared_table() {
  return std::make_shared<LockedTable<T>>();
}

// A spawned task is bound to its signal's slot; emitting the signal cancels the task.
using TaskHandle = std::shared_ptr<boost::asio::cancellation_signal>;
using TaskList = SharedTable<std::vector<TaskHandle>>;

}  // namespace zolk::service_mesh
