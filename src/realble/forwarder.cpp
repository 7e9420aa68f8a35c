#include "realble/forwarder.h"

#include <exception>
#include <utility>

#include "realble/fault_report.h"

namespace quorvin {

void ForwarderHandle::cancel() const {
  if (auto stream = stream_.lock()) stream->cancel();
}

ForwarderHandle start_forwarder(std::string device_id, NotificationStream stream, Notifier notifier) {
  ForwarderHandle handle(stream.channel());
  stream.channel()->deliver_to(
      [device_id = std::move(device_id), notifier = std::move(notifier)](CharNotification& item) {
        item.trace.stamp(Hop::Forwarded);
        HopTraceScope traced(item.trace);
        try {
          (*notifier)(device_id, uuid_text(item.uuid), item.value);
        } catch (...) {
          // A push that cannot be made is dropped; the next one may well go through.
          report_fault("the notification forwarder", std::current_exception());
        }
      });
  return handle;
}

}  // namespace quorvin
