// The default batch operations of the producer and consumer contracts: each step is awaited
// before the next begins, and the first failure is passed on unchanged.
// Covered by tests/native/queue/contracts_test.cpp.
#include "queue/contracts.h"

#include <algorithm>

namespace zolk::queue {

namespace {

// A count is the caller's wish, not a size the queue vouches for: room is reserved up to
// this many entries and the list grows with what the receives actually hand out.
constexpr size_t kMaxReservedEntries = 1024;

}  // namespace

Task<Status> QueueProducer::send_multi(const std::vector<QueueMessage>& messages) const {
  for (const QueueMessage& m : messages) {
    Status sent = co_await send(m);
    if (!sent.ok()) co_return std::move(sent).error();
  }
  co_return Status{};
}

Task<Result<std::vector<std::optional<QueueMessage>>>> QueueConsumer::receive_multi(size_t count) const {
  std::vector<std::optional<QueueMessage>> out;
  out.reserve(std::min(count, kMaxReservedEntries));
  for (size_t i = 0; i < count; ++i) {
    Result<std::optional<QueueMessage>> got = co_await receive();
    if (!got.ok()) co_return std::move(got).error();
    out.push_back(std::move(got).value());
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
