#include "central/bluez/services_resolved_waits.h"

#include <utility>
#include <vector>

#include "central/bluez/bluez_names.h"
#include "central/bluez/bluez_objects.h"
#include "central/bluez/dbus_connection.h"
#include "central/bluez/device_watches.h"

namespace quorvin::bluez {

void ServicesResolvedWaits::wait(DbusConnection& bus, const std::string& device_path, std::chrono::nanoseconds bound,
                                 Resumer<BleResult<void>> resume) {
  const std::uint64_t id = next_id_++;
  auto timer = std::make_unique<asio::steady_timer>(bus.io(), bound);
  // A limit of our own reports the limit, not the time measured.
  timer->async_wait([this, id, bound](const asio::error_code& ec) {
    if (!ec) finish(id, ble_timeout(bound));
  });
  waits_.emplace(id, Wait{device_path, std::move(resume), std::move(timer)});

  // The wait is registered before the state is read, so a change that lands in between still
  // arrives as a signal.
  bus.send(DbusCall{device_path, PROPERTIES, "GetAll", call_timeout_,
                    [](sdbus::MethodCall& call) { call << std::string(DEVICE1); }},
           [this, id](sdbus::MethodReply* reply, const DbusErrorInfo* error) {
             if (error != nullptr) {
               finish(id, Unexpected<BleFailure>{failure(*error, call_timeout_)});
               return;
             }
             try {
               PropertyMap properties;
               *reply >> properties;
               if (!property<bool>(properties, "Connected").value_or(false)) {
                 finish(id, ble_failure(BleFailureKind::PeripheralNotConnected));
               } else if (property<bool>(properties, "ServicesResolved").value_or(false)) {
                 finish(id, BleResult<void>{});
               }
             } catch (const std::exception& e) {
               finish(id, ble_failure(BleFailureKind::OtherFailure, std::string("unexpected reply: ") + e.what()));
             }
           });
}

void ServicesResolvedWaits::finish(std::uint64_t id, BleResult<void> result) {
  auto node = waits_.extract(id);
  if (node.empty()) return;
  node.mapped().timer->cancel();
  // Resolved services mean a link, even one this central saw come up only through this wait.
  if (result) watches_.device(node.mapped().device_path).linked = true;
  node.mapped().resume(std::move(result));
}

void ServicesResolvedWaits::finish_all_of(const std::string& device_path, const BleResult<void>& result) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, wait] : waits_) {
    if (wait.device_path == device_path) ids.push_back(id);
  }
  for (const std::uint64_t id : ids) finish(id, result);
}

void ServicesResolvedWaits::fail_all(const BleFailure& why) {
  auto waits = std::move(waits_);
  waits_.clear();
  for (auto& [id, wait] : waits) {
    wait.timer->cancel();
    wait.resume(Unexpected<BleFailure>{why});
  }
}

}  // namespace quorvin::bluez
