// The queue of coroutines waiting for a permit or a lock (semaphore.h, async_rwlock.h), in
// arrival order, each resumed on its own loop; a wait that is cancelled leaves the queue.
// Covered by tests/native/platform/withdrawn_wait_test.cpp.
//
// The owner guards the queue with its own mutex and resumes waiters after letting go of it.
// A wait's cancellation is emitted on the waiter's loop (a cancellation signal is emitted from
// a handler of its loop), so the withdrawal runs there: the owner takes the waiter out by its
// ticket under the mutex and resumes it with operation_aborted, which its co_await throws. A
// release on another thread may have taken the waiter out first, handing it the permit or the
// lock and posting its resumption: the withdrawal then finds nothing, the waiter resumes with
// what it was handed, and the cancellation is heard at its next wait (the guard it drops there
// lets go of the permit). Tickets, not addresses, name waiters, since a withdrawal can come
// after its waiter left and another took its place. Once resumed, the awaitable machinery
// clears the slot, so a withdrawal never outlives its wait.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <list>
#include <optional>
#include <utility>

#include "platform/runtime/handoff.h"

namespace zolk::platform::runtime {

// `Want` is what a waiter asks for (which kind of lock); std::monostate when there is one kind.
template <class Want>
class WaitQueue {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    Want want;
    HomeLoop home;
    Handler resume;
    uint64_t ticket;
  };

  bool empty() const { return waiters_.empty(); }
  const Want& front_want() const { return waiters_.front().want; }

  // Queues the coroutine that `handler` resumes; `ex` is its loop, this thread's. A
  // cancellation of its wait calls `withdraw(ticket)` on that loop.
  template <class Withdraw>
  void push(Want want, const boost::asio::any_io_executor& ex, Handler handler, Withdraw withdraw) {
    uint64_t ticket = next_ticket_++;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([withdraw, ticket](boost::asio::cancellation_type_t) { withdraw(ticket); });
    // A list, not a deque: taking a waiter out of the middle moves no other (Asio 1.81's
    // handler move-assignment recurses).
    waiters_.push_back({std::move(want), HomeLoop(ex), std::move(handler), ticket});
  }

  Waiter pop_front() {
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
  }

  // The waiter with `ticket`, taken out of the queue; nothing when it has left already.
  std::optional<Waiter> take(uint64_t ticket) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->ticket != ticket) continue;
      std::optional<Waiter> w(std::in_place, std::move(*it));
      waiters_.erase(it);
      return w;
    }
    return std::nullopt;
  }

  // Resumes a coroutine that did not have to wait: posted to its loop, never run inside the
  // initiation of its own wait.
  static void admit_at_once(const boost::asio::any_io_executor& ex, Handler handler) {
    boost::asio::post(ex, [resume = std::move(handler)]() mutable { std::move(resume)(boost::system::error_code{}); });
  }

  // Resumes `w` on its own loop, from any thread; a failed `ec` is thrown by its co_await.
  static void resume(Waiter w, boost::system::error_code ec = {}) {
    std::move(w.home).post([resume = std::move(w.resume), ec]() mutable { std::move(resume)(ec); });
  }

 private:
  std::list<Waiter> waiters_;
  uint64_t next_ticket_ = 0;
};

}  // namespace zolk::platform::runtime
