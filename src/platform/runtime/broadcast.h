// A broadcast channel: every receiver sees every value sent after it subscribed. Sending
// never blocks and never fails; a ring of fixed capacity (rounded up to a power of two)
// keeps the most recent values, so a receiver that falls behind loses the oldest ones and
// is told how many. Covered by tests/native/platform/broadcast_test.cpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zolk::platform::runtime {

template <class T>
class Broadcast {
  struct Ring {
    std::mutex mu;
    std::vector<T> slots;
    uint64_t sent = 0;  // values ever sent; the next one goes to slots[sent % size]
    size_t receivers = 0;
  };

 public:
  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : ring_(std::move(o.ring_)), next_(o.next_), missed_(o.missed_) {}
    ~Receiver() {
      if (!ring_) return;
      std::lock_guard lock(ring_->mu);
      --ring_->receivers;
    }

    // The oldest value not yet received, or nothing when the receiver has caught up.
    // Values overwritten before they were read are skipped and counted in missed().
    std::optional<T> try_receive() {
      std::lock_guard lock(ring_->mu);
      const uint64_t size = ring_->slots.size();
      if (ring_->sent - next_ > size) {
        missed_ += ring_->sent - size - next_;
        next_ = ring_->sent - size;
      }
      if (next_ == ring_->sent) return std::nullopt;
      return ring_->slots[next_++ & (size - 1)];
    }

    uint64_t missed() const { return missed_; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Ring> ring, uint64_t next) : ring_(std::move(ring)), next_(next) {}
    std::shared_ptr<Ring> ring_;
    uint64_t next_;
    uint64_t missed_ = 0;
  };

  explicit Broadcast(size_t capacity) : ring_(std::make_shared<Ring>()) {
    ring_->slots.resize(std::bit_ceil(capacity < 1 ? size_t(1) : capacity));
  }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() const {
    std::lock_guard lock(ring_->mu);
    ++ring_->receivers;
    return Receiver(ring_, ring_->sent);
  }

  // Stores the value over the oldest one and returns how many receivers exist. Assigning
  // into a slot reuses what the slot already holds (a string's buffer, for instance).
  template <class U>
  size_t send(U&& value) const {
    return send_in_place([&](T& slot) { slot = std::forward<U>(value); });
  }

  // Sends by letting `fill` overwrite the oldest slot in place, under the channel's lock.
  template <class F>
  size_t send_in_place(F fill) const {
    std::lock_guard lock(ring_->mu);
    fill(ring_->slots[ring_->sent++ & (ring_->slots.size() - 1)]);
    return ring_->receivers;
  }

  size_t capacity() const { return ring_->slots.size(); }

 private:
  std::shared_ptr<Ring> ring_;
};

}  // namespace zolk::platform::runtime
