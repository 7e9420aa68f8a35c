#include "device1.h"

#include <utility>

#include "bluez_names.h"
#include "gatt_characteristic1.h"

namespace quorvin::bluez {
namespace {

// BlueZ answers Connect on a device that is already connected this way (the link the caller
// wants is up).
constexpr std::string_view ALREADY_CONNECTED_ERROR = "org.bluez.Error.AlreadyConnected";

bool read_nothing(sdbus::MethodReply&) { return true; }

bool read_variant_bool(sdbus::MethodReply& reply) {
  sdbus::Variant value;
  reply >> value;
  return value.get<bool>();
}

std::vector<std::uint8_t> read_bytes(sdbus::MethodReply& reply) {
  std::vector<std::uint8_t> value;
  reply >> value;
  return value;
}

}  // namespace

BluezDevice::BluezDevice(std::shared_ptr<BluezContext> context, std::string path, std::string address)
    : context_(std::move(context)), path_(std::move(path)), address_(std::move(address)) {}

void BluezDevice::refresh(PeripheralProperties properties) {
  std::lock_guard lock(mutex_);
  properties_ = std::move(properties);
}

// The snapshot of the latest listing rather than a fresh query: BlueZ drops a device's RSSI as
// soon as discovery stops, and a scan lists the devices before it stops discovery.
asio::awaitable<BleResult<std::optional<PeripheralProperties>>> BluezDevice::properties() {
  std::lock_guard lock(mutex_);
  co_return std::optional<PeripheralProperties>(properties_);
}

asio::awaitable<BleResult<bool>> BluezDevice::is_connected() {
  auto call = context_->call_to(path_, PROPERTIES, "Get");
  call.write_args = [](sdbus::MethodCall& message) { message << std::string(DEVICE1) << std::string("Connected"); };
  std::function<bool(sdbus::MethodReply&)> read = read_variant_bool;
  co_return co_await context_->bus.call<bool>(std::move(call), std::move(read));
}

asio::awaitable<BleResult<void>> BluezDevice::connect() {
  auto call = context_->call_to(path_, DEVICE1, "Connect");
  call.timeout = context_->options.connect_call_timeout;
  std::function<bool(sdbus::MethodReply&)> read = read_nothing;
  auto connected = co_await context_->bus.call_raw<bool>(std::move(call), std::move(read));
  if (connected || connected.error().name == ALREADY_CONNECTED_ERROR) co_return BleResult<void>{};
  co_return Unexpected<BleFailure>{failure(connected.error(), context_->options.connect_call_timeout)};
}

asio::awaitable<BleResult<void>> BluezDevice::disconnect() {
  co_return co_await context_->bus.call(context_->call_to(path_, DEVICE1, "Disconnect"));
}

asio::awaitable<BleResult<void>> BluezDevice::wait_services_resolved() {
  BluezContext* context = context_.get();
  return await_callback<BleResult<void>>([context, path = path_](Resumer<BleResult<void>> resume) {
    context->bus.post([context, path, resume] {
      context->watches.wait_services_resolved(context->bus, path, context->options.services_resolved_timeout,
                                              context->options.method_call_timeout, resume);
    });
  });
}

// BlueZ discovers a device's services by itself once it is connected and tells when it is
// done through ServicesResolved; discovery here waits for that and reads the GATT objects.
asio::awaitable<BleResult<void>> BluezDevice::discover_services() {
  if (auto resolved = co_await wait_services_resolved(); !resolved) co_return resolved;
  auto objects = co_await context_->managed_objects();
  if (!objects) co_return Unexpected<BleFailure>{std::move(objects).error()};

  std::map<std::string, Uuid128> service_uuids;
  for (const GattServiceObject& service : objects->services) {
    if (service.device_path != path_ && !is_below(service.path, path_)) continue;
    if (auto uuid = parse_uuid(service.uuid)) service_uuids.emplace(service.path, *uuid);
  }
  std::vector<CharInfo> found;
  std::map<std::string, Uuid128> by_path;
  for (const GattCharacteristicObject& characteristic : objects->characteristics) {
    const auto service = service_uuids.find(characteristic.service_path);
    if (service == service_uuids.end()) continue;
    auto uuid = parse_uuid(characteristic.uuid);
    if (!uuid) continue;
    found.push_back(CharInfo{*uuid, service->second, gatt_properties_from_flags(characteristic.flags),
                             characteristic.path});
    by_path.emplace(characteristic.path, *uuid);
  }
  {
    std::lock_guard lock(mutex_);
    characteristics_ = std::move(found);
  }
  publish_characteristics(std::move(by_path));
  co_return BleResult<void>{};
}

void BluezDevice::publish_characteristics(std::map<std::string, Uuid128> by_path) {
  // Posted ahead of any later call, so a notification that a subscribe brings finds its name.
  with_watches([path = path_, by_path = std::move(by_path)](DeviceWatches& watches) mutable {
    watches.set_characteristics(path, std::move(by_path));
  });
}

void BluezDevice::with_watches(std::function<void(DeviceWatches&)> work) {
  BluezContext* context = context_.get();
  context->bus.post([context, work = std::move(work)] { work(context->watches); });
}

std::vector<CharInfo> BluezDevice::characteristics() {
  std::lock_guard lock(mutex_);
  return characteristics_;
}

bool BluezDevice::is_mine(const CharInfo& info) const { return is_below(info.locator, path_); }

asio::awaitable<BleResult<std::vector<std::uint8_t>>> BluezDevice::read(CharInfo info) {
  if (!is_mine(info)) co_return ble_failure(BleFailureKind::CharacteristicMissing);
  // The watches hear of the read before the call goes out (posts run in order on the D-Bus
  // thread), so BlueZ's announcement of the result is held until the read has ended.
  with_watches([path = info.locator](DeviceWatches& watches) { watches.begin_read(path); });
  auto call = context_->call_to(info.locator, GATT_CHARACTERISTIC1, "ReadValue");
  call.write_args = [](sdbus::MethodCall& message) { message << std::map<std::string, sdbus::Variant>{}; };
  std::function<std::vector<std::uint8_t>(sdbus::MethodReply&)> read = read_bytes;
  auto value = co_await context_->bus.call<std::vector<std::uint8_t>>(std::move(call), std::move(read));
  with_watches([path = info.locator, read = value ? std::optional(*value) : std::nullopt](DeviceWatches& watches) {
    watches.end_read(path, read);
  });
  co_return value;
}

asio::awaitable<BleResult<void>> BluezDevice::write(CharInfo info, std::vector<std::uint8_t> value, WriteMode mode) {
  if (!is_mine(info)) co_return ble_failure(BleFailureKind::CharacteristicMissing);
  auto call = context_->call_to(info.locator, GATT_CHARACTERISTIC1, "WriteValue");
  call.write_args = [value = std::move(value), type = std::string(write_type_option(mode, info.properties))](
                        sdbus::MethodCall& message) {
    message << value << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(type)}};
  };
  co_return co_await context_->bus.call(std::move(call));
}

asio::awaitable<BleResult<void>> BluezDevice::subscribe(CharInfo info) {
  if (!is_mine(info)) co_return ble_failure(BleFailureKind::CharacteristicMissing);
  co_return co_await context_->bus.call(context_->call_to(info.locator, GATT_CHARACTERISTIC1, "StartNotify"));
}

asio::awaitable<BleResult<NotificationStream>> BluezDevice::notification_stream() {
  auto channel = std::make_shared<NotificationChannel>();
  // Registered before the stream is handed out, so no notification after this call is missed.
  co_await register_stream(channel);
  co_return NotificationStream(std::move(channel));
}

asio::awaitable<bool> BluezDevice::register_stream(std::shared_ptr<NotificationChannel> channel) {
  BluezContext* context = context_.get();
  return await_callback<bool>([context, path = path_, channel = std::move(channel)](Resumer<bool> resume) {
    context->bus.post([context, path, channel, resume] {
      context->watches.open_stream(path, channel);
      resume(true);
    });
  });
}

std::shared_ptr<BluezDevice> device_handle(const std::shared_ptr<BluezContext>& context, const DeviceObject& device) {
  std::lock_guard lock(context->devices_mutex);
  std::erase_if(context->devices, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = context->devices[device.path];
  auto handle = slot.lock();
  if (!handle) {
    handle = std::make_shared<BluezDevice>(context, device.path, device.address);
    slot = handle;
  }
  handle->refresh(device.properties);
  return handle;
}

}  // namespace quorvin::bluez
