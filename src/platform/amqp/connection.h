// An AMQP 0-9-1 connection on rabbitmq-c, confined to an I/O thread of its own: rabbitmq-c is
// not thread-safe, and the connection must outlive the call that opened it. Callers hand the
// thread work and wait with a time-out; between pieces of work the thread reads what the
// broker sends (deliveries, heartbeats, closings). Login is PLAIN; amqps uses TLS with the
// broker's certificate checked against the system's authorities and the host name.
// Covered by tests/native/queue/amqp_queue_test.cpp and amqp_interrupt_test.cpp.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/amqp/completion.h"
#include "platform/amqp/session.h"
#include "platform/amqp/uri.h"

namespace zolk::platform::amqp {

class Connection {
 public:
  static constexpr const char* kCallTimedOut = "timed out waiting for the AMQP connection";

  // Connects and logs in. Failures carry the client's text; never the URI or its password.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(std::string uri);

  // Closes the connection on the broker (waiting at most the time-out) and joins the thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `work` on the I/O thread; waits at most about twice the connection's time-out,
  // which only a thread held up by earlier work reaches (the thread bounds each of its own
  // waits by the time-out once). A wait that gives up (cancelled, or out of time) leaves the
  // work to run all the same; its result then goes to `unclaimed`, on the I/O thread, where
  // what the work made can be undone.
  template <class T>
  boost::asio::awaitable<Result<T>> call(std::function<Result<T>(Session&)> work,
                                         std::function<void(Session&, Result<T>)> unclaimed = {}) {
    return call_deferred<T>([work = std::move(work)](Session& session, Completion<T> done) { done(work(session)); },
                            std::move(unclaimed));
  }

  // Runs `work` on the I/O thread, which completes it then or later, from the thread (the
  // broker's confirm of a publish). Waits as `call` does.
  template <class T>
  boost::asio::awaitable<Result<T>> call_deferred(std::function<void(Session&, Completion<T>)> work,
                                                  std::function<void(Session&, Result<T>)> unclaimed = {}) {
    std::function<void(Result<T>)> hand_back;
    // `this` is alive whenever a result is handed back: either the I/O thread hands it, or the
    // waiting coroutine's loop does while that coroutine still waits on this connection.
    if (unclaimed) {
      hand_back = [this, unclaimed = std::move(unclaimed)](Result<T> result) {
        post([unclaimed, result = std::move(result)](Session& session) mutable { unclaimed(session, std::move(result)); });
      };
    }
    return await_completion<T>(
        [this, work = std::move(work)](Completion<T> done) mutable {
          post([work = std::move(work), done = std::move(done)](Session& session) mutable { work(session, std::move(done)); });
        },
        call_limit(), kCallTimedOut, {}, std::move(hand_back));
  }

  // Whether `failure` ended a call's wait (cancelled, or out of time) rather than came from
  // its work: the work then still runs, or has run, unseen.
  static bool gave_up_waiting(const Error& failure) {
    return failure.text() == kWaitCancelled || failure.text() == kCallTimedOut;
  }

  // Runs `work` on the I/O thread without waiting for it.
  void post(std::function<void(Session&)> work);

  const ConnectionSettings& settings() const { return settings_; }

 private:
  explicit Connection(ConnectionSettings settings);
  std::chrono::milliseconds call_limit() const { return settings_.timeout * 2 + std::chrono::seconds(1); }
  void run();
  bool run_pending_work();
  void sleep_until_needed();

  ConnectionSettings settings_;
  Session session_;  // the I/O thread's alone
  std::mutex mu_;
  std::vector<std::function<void(Session&)>> pending_;
  bool stopping_ = false;
  std::atomic<bool> has_pending_{false};  // pending_ is not empty, readable without the lock
  std::atomic<bool> sleeping_{false};
  int wake_fd_;
  std::thread thread_;
};

}  // namespace zolk::platform::amqp
