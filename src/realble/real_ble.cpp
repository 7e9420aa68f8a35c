#include "realble/real_ble.h"

#include <exception>

#include "realble/char_operations.h"
#include "realble/failure_mapping.h"

namespace quorvin {
namespace {

// Yields the central's first adapter, or none when it has none or cannot list them.
asio::awaitable<AdapterHandle> bring_up_adapter(Central& central) {
  auto adapters = co_await central.adapters();
  if (!adapters || adapters->empty()) co_return nullptr;
  co_return adapters->front();
}

}  // namespace

Expected<std::unique_ptr<RealBle>, std::string> RealBle::create(std::unique_ptr<Central> central,
                                                                RealBleSettings settings) {
  std::unique_ptr<BleRuntime> runtime;
  try {
    runtime = std::make_unique<BleRuntime>();
  } catch (const std::exception& e) {
    return unexpected(std::string("cannot start the Bluetooth runtime: ") + e.what());
  }
  return std::unique_ptr<RealBle>(new RealBle(std::move(runtime), std::move(central), settings));
}

RealBle::RealBle(std::unique_ptr<BleRuntime> runtime, std::unique_ptr<Central> central, RealBleSettings settings)
    : runtime_(std::move(runtime)), central_(std::move(central)), settings_(settings) {
  adapter_ = runtime_->run_to_completion(bring_up_adapter(*central_), AdapterHandle{});
}

RealBle::~RealBle() {
  // The forwarder lives in its stream, which the central may keep after this: stopping it here
  // lets go of the notifier and with it of the output queue.
  cancel_forwarder();
}

void RealBle::cancel_forwarder() {
  if (forwarder_) {
    forwarder_->cancel();
    forwarder_.reset();
  }
}

bool RealBle::status() { return has_adapter(); }

OpResult<std::vector<DeviceEntry>> RealBle::scan() {
  const auto service = parse_service_uuid();
  if (!service) return Unexpected<OpError>{service.error()};
  if (!adapter_) return Unexpected<OpError>{no_adapter_failure()};

  auto found = runtime_->run_to_completion(scan_for_service(adapter_, *service, settings_.scan_window));
  if (!found) return Unexpected<OpError>{std::move(found).error()};

  std::vector<DeviceEntry> entries;
  entries.reserve(found->size());
  for (auto& device : *found) {
    devices_.insert_or_assign(device.id, std::move(device.peripheral));
    entries.push_back(DeviceEntry{std::move(device.id), std::move(device.name), device.rssi});
  }
  return entries;
}

OpResult<std::vector<std::string>> RealBle::connect(std::string_view device_id) {
  const auto known = devices_.find(device_id);
  if (known == devices_.end()) return op_failure(ErrorCode::NoDevice, "unknown device; scan first");
  PeripheralHandle peripheral = known->second;
  const auto service = parse_service_uuid();
  if (!service) return Unexpected<OpError>{service.error()};

  auto result = runtime_->run_to_completion(connect_and_discover(peripheral, *service));
  if (!result) return Unexpected<OpError>{std::move(result).error()};

  cancel_forwarder();
  if (notifier_) {
    forwarder_ = start_forwarder(std::string(device_id), std::move(result->stream), notifier_);
  }
  // Without a notifier the stream is released here and this connection's values are lost.
  chars_ = std::move(result->chars);
  // The phone connected before, if another, is only forgotten, never disconnected.
  connected_.emplace(std::string(device_id), std::move(peripheral));

  std::vector<std::string> uuids;
  uuids.reserve(chars_.size());
  for (const auto& entry : chars_) uuids.push_back(entry.first);
  return uuids;
}

OpResult<void> RealBle::disconnect() {
  cancel_forwarder();
  if (connected_) {
    PeripheralHandle peripheral = std::move(connected_->second);
    connected_.reset();
    auto disconnect_call = [](PeripheralHandle handle) -> asio::awaitable<OpResult<void>> {
      (void)co_await handle->disconnect();
      co_return OpResult<void>{};
    };
    (void)runtime_->run_to_completion(disconnect_call(std::move(peripheral)));
  }
  chars_.clear();
  return {};
}

OpResult<std::pair<PeripheralHandle, CharInfo>> RealBle::connected_char(std::string_view uuid) const {
  if (!connected_) return op_failure(ErrorCode::NotConnected, "connect to a device first");
  const auto found = chars_.find(std::string(uuid));
  if (found == chars_.end()) return Unexpected<OpError>{char_not_found_failure(uuid)};
  return std::pair{connected_->second, found->second};
}

OpResult<void> RealBle::subscribe(std::string_view /*device_id*/, std::string_view uuid) {
  auto target = connected_char(uuid);
  if (!target) return Unexpected<OpError>{std::move(target).error()};
  return runtime_->run_to_completion(subscribe_char(std::move(target->first), std::move(target->second)));
}

OpResult<Bytes> RealBle::read(std::string_view /*device_id*/, std::string_view uuid) {
  auto target = connected_char(uuid);
  if (!target) return Unexpected<OpError>{std::move(target).error()};
  return runtime_->run_to_completion(read_char(std::move(target->first), std::move(target->second)));
}

OpResult<void> RealBle::write(std::string_view /*device_id*/, std::string_view uuid,
                              std::span<const std::uint8_t> value, bool with_response) {
  auto target = connected_char(uuid);
  if (!target) return Unexpected<OpError>{std::move(target).error()};
  const WriteMode mode = with_response ? WriteMode::WithResponse : WriteMode::WithoutResponse;
  return runtime_->run_to_completion(write_char(std::move(target->first), std::move(target->second),
                                                std::vector<std::uint8_t>(value.begin(), value.end()), mode));
}

void RealBle::set_notifier(Notifier notifier) { notifier_ = std::move(notifier); }

}  // namespace quorvin
