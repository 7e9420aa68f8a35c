#include "main/queue_notifier.h"

#include <mutex>

#include "common/hop_trace.h"

#include "protocol/json/response_writer.h"

namespace quorvin {
namespace {

struct LockedProducer {
  LockedProducer(QueueProducer p, std::unique_ptr<WriteHere> w) : producer(std::move(p)), write_here(std::move(w)) {}
  std::mutex mutex;
  QueueProducer producer;
  std::unique_ptr<WriteHere> write_here;
};

}  // namespace

Notifier make_queue_notifier(QueueProducer producer, std::unique_ptr<WriteHere> write_here) {
  auto shared = std::make_shared<LockedProducer>(std::move(producer), std::move(write_here));
  return make_notifier(
      [shared](std::string_view device_id, std::string_view uuid, std::span<const std::uint8_t> value) {
        // Built outside the lock: concurrent pushes only serialise on the queue itself.
        std::optional<std::string> body = serialize_response(notify_reply({device_id, uuid, value}));
        if (!body) return;
        HopTrace trace = current_hop_trace();
        trace.stamp(Hop::Queued);
        std::lock_guard lock(shared->mutex);
        (void)shared->producer.put_or_write_here(QueuedBodies{std::move(*body), {}, trace}, *shared->write_here);
      });
}

}  // namespace quorvin
