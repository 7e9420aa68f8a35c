#include "realble/forwarder.h"

#include "realble/fault_report.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace quorvin {
namespace {

// Hands every notification of one connection to the notifier, in stream order, until the
// stream ends or the task is cancelled.
asio::awaitable<void> run_forwarder(std::string device_id, NotificationStream stream, Notifier notifier) {
  while (auto item = co_await stream.next()) {
    item->trace.stamp(Hop::Forwarded);
    HopTraceScope traced(item->trace);
    const std::string uuid = uuid_text(item->uuid);
    try {
      (*notifier)(device_id, uuid, item->value);
    } catch (...) {
      // A push that cannot be made is dropped; the next one may well go through.
      report_fault("the notification forwarder", std::current_exception());
    }
  }
}

}  // namespace

void ForwarderHandle::cancel() const {
  if (auto stream = stream_.lock()) stream->cancel();
}

ForwarderHandle spawn_forwarder(BleRuntime& runtime, std::string device_id, NotificationStream stream,
                                Notifier notifier) {
  ForwarderHandle handle(stream.channel());
  asio::co_spawn(runtime.executor(), run_forwarder(std::move(device_id), std::move(stream), std::move(notifier)),
                 asio::detached);
  return handle;
}

}  // namespace quorvin
