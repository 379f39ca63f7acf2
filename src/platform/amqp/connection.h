// An AMQP 0-9-1 connection on rabbitmq-c, confined to an I/O thread of its own: rabbitmq-c is
// not thread-safe, and the connection must outlive the call that opened it. Callers hand the
// thread work and wait with a time-out; between pieces of work the thread reads what the
// broker sends (deliveries, heartbeats, closings). The thread also closes the connection and
// ends by itself once the last handle is gone. Login is PLAIN; amqps uses TLS with the
// broker's certificate checked against the system's authorities and the host name.
// Covered by tests/native/queue/amqp_queue_test.cpp and amqp_interrupt_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/amqp/completion.h"
#include "platform/amqp/session.h"
#include "platform/amqp/uri.h"
#include "platform/runtime/fork_generation.h"

namespace zolk::platform::amqp {

class Connection {
 public:
  static constexpr const char* kCallTimedOut = "timed out waiting for the AMQP connection";

  // Connects and logs in. Failures carry the client's text; never the URI or its password.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(std::string uri);

  // Returns at once: the I/O thread finishes the work handed to it, closes the connection on
  // the broker (waiting at most the time-out) and ends, however long the broker takes, while
  // the caller goes on. See connection.cpp for a process that exits meanwhile.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // In a child forked since the connection was opened, the thread and the broker's connection
  // are the parent's: every call fails at once, and posted work is dropped.
  //
  // Runs `work` on the I/O thread; waits at most about twice the connection's time-out,
  // which only a thread held up by earlier work reaches (the thread bounds each of its own
  // waits by the time-out once). A wait that gives up (cancelled, or out of time) leaves the
  // work to run all the same; its result then goes to `unclaimed`, on the I/O thread, where
  // what the work made can be undone, and `gave_up` (when given) is set: the failure returned
  // is the wait's own, and the work runs, or has run, unseen.
  template <class T>
  boost::asio::awaitable<Result<T>> call(std::function<Result<T>(Session&)> work,
                                         std::function<void(Session&, Result<T>)> unclaimed = {},
                                         bool* gave_up = nullptr) {
    return call_deferred<T>([work = std::move(work)](Session& session, Completion<T> done) { done(work(session)); },
                            std::move(unclaimed), gave_up);
  }

  // Runs `work` on the I/O thread, which completes it then or later, from the thread (the
  // broker's confirm of a publish). Waits as `call` does.
  template <class T>
  boost::asio::awaitable<Result<T>> call_deferred(std::function<void(Session&, Completion<T>)> work,
                                                  std::function<void(Session&, Result<T>)> unclaimed = {},
                                                  bool* gave_up = nullptr) {
    if (Status here = opened_in_this_process(); !here.ok()) return failed<T>(std::move(here).error());
    std::function<void(Result<T>)> hand_back;
    // A result handed back after the last handle went finds the thread ending, or gone with
    // its connection: nothing is left to undo on a closed connection.
    if (unclaimed) {
      hand_back = [io = std::weak_ptr<IoThread>(io_), unclaimed = std::move(unclaimed)](Result<T> result) {
        if (auto alive = io.lock())
          post_to(*alive, [unclaimed, result = std::move(result)](Session& session) mutable {
            unclaimed(session, std::move(result));
          });
      };
    }
    return await_completion<T>(
        [io = io_.get(), work = std::move(work)](Completion<T> done) mutable {
          post_to(*io, [work = std::move(work), done = std::move(done)](Session& session) mutable {
            work(session, std::move(done));
          });
        },
        call_limit(), kCallTimedOut, {}, std::move(hand_back), gave_up);
  }

  // Runs `work` on the I/O thread without waiting for it.
  void post(std::function<void(Session&)> work) {
    if (!made_.forked_since()) post_to(*io_, std::move(work));
  }

  const ConnectionSettings& settings() const { return settings_; }

  // The failure every call meets in a child forked since the connection was opened, for a
  // caller to check before waiting on something only the connection's thread ends.
  Status opened_in_this_process() const;

 private:
  // The I/O thread and what it shares with the handle; in connection.cpp.
  class IoThread;

  explicit Connection(ConnectionSettings settings);
  std::chrono::milliseconds call_limit() const { return settings_.timeout * 2 + std::chrono::seconds(1); }
  static void post_to(IoThread& io, std::function<void(Session&)> work);
  template <class T>
  static boost::asio::awaitable<Result<T>> failed(Error error) {
    co_return error;
  }

  ConnectionSettings settings_;
  std::shared_ptr<IoThread> io_;  // shared with the thread itself, which outlives the handle
  runtime::ForkStamp made_;
};

}  // namespace zolk::platform::amqp
