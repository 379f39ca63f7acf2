// The default batch operations of the producer and consumer contracts: each step is awaited
// before the next begins, and the first failure is passed on unchanged; a batch receive ended
// early gives back what it took.
// Covered by tests/native/queue/contracts_test.cpp.
#include "queue/contracts.h"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

namespace zolk::queue {

namespace {

// A count is the caller's wish, not a size the queue vouches for: room is reserved up to
// this many entries and the list grows with what the receives actually hand out.
constexpr size_t kMaxReservedEntries = 1024;

constexpr const char* kBatchCut = "the batch receive was cancelled";

bool cut_short(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The messages of a batch's entries, the empty ones left out.
std::vector<QueueMessage> messages_of(std::vector<std::optional<QueueMessage>> entries) {
  std::vector<QueueMessage> messages;
  for (std::optional<QueueMessage>& entry : entries) {
    if (entry) messages.push_back(std::move(*entry));
  }
  return messages;
}

}  // namespace

Task<Status> QueueProducer::send_multi(const std::vector<QueueMessage>& messages) const {
  for (const QueueMessage& m : messages) {
    Status sent = co_await send(m);
    if (!sent.ok()) co_return std::move(sent).error();
  }
  co_return Status{};
}

// The batch hears its being cut short after each receive, the last included: a result made
// after a time limit ran out is dropped by the limit. A cut receive fails, or throws at its
// start; whatever it is, the messages taken before it go back.
Task<Result<std::vector<std::optional<QueueMessage>>>> QueueConsumer::receive_multi(size_t count) const {
  std::vector<std::optional<QueueMessage>> out;
  out.reserve(std::min(count, kMaxReservedEntries));
  for (size_t i = 0; i < count; ++i) {
    std::optional<Result<std::optional<QueueMessage>>> got;
    try {
      got.emplace(co_await receive());
    } catch (...) {
      give_back(messages_of(std::move(out)));
      throw;
    }
    if (got->ok()) out.push_back(std::move(*got).value());
    bool cut = cut_short(co_await boost::asio::this_coro::cancellation_state);  // not in a condition: g++ 12
    if (!got->ok() || cut) {
      give_back(messages_of(std::move(out)));
      if (!got->ok()) co_return std::move(*got).error();
      co_return Error::other(kBatchCut);
    }
  }
  co_return out;
}

Task<Status> QueueConsumer::ack_multi(const std::vector<std::string>& message_ids) const {
  for (const std::string& id : message_ids) {
    Status acked = co_await ack(id);
    if (!acked.ok()) co_return std::move(acked).error();
  }
  co_return Status{};
}

}  // namespace zolk::queue
