#include "central/bluez/adapter1.h"

#include "central/bluez/bluez_names.h"
#include "central/bluez/device1.h"

namespace quorvin::bluez {
namespace {

// bluetoothd's answer to a second StartDiscovery of the same client: its session is running.
constexpr std::string_view IN_PROGRESS_ERROR = "org.bluez.Error.InProgress";

bool read_nothing(sdbus::MethodReply&) { return true; }

}  // namespace

BluezAdapter::BluezAdapter(std::shared_ptr<BluezContext> context, std::string path)
    : context_(std::move(context)), path_(std::move(path)) {}

void BluezAdapter::set_discovering(bool discovering) {
  context_->bus.post([context = context_.get(), path = path_, discovering] {
    context->watches.advertisements().set_discovering(path, discovering);
  });
}

asio::awaitable<BleResult<void>> BluezAdapter::start_discovery(std::vector<Uuid128> services) {
  std::vector<std::string> uuids;
  for (const Uuid128& service : services) uuids.push_back(uuid_text(service));
  auto filter = context_->call_to(path_, ADAPTER1, "SetDiscoveryFilter");
  // DuplicateData keeps every advertisement coming, so Name and RSSI follow the latest one.
  filter.write_args = [uuids = std::move(uuids)](sdbus::MethodCall& message) {
    message << std::map<std::string, sdbus::Variant>{{"UUIDs", sdbus::Variant(uuids)},
                                                     {"Transport", sdbus::Variant(std::string("le"))},
                                                     {"DuplicateData", sdbus::Variant(true)}};
  };
  if (auto filtered = co_await context_->bus.call(std::move(filter)); !filtered) co_return filtered;
  // Listening starts before the call goes out, so nothing heard right after it is missed.
  set_discovering(true);
  auto start = context_->call_to(path_, ADAPTER1, "StartDiscovery");
  const auto timeout = start.timeout;
  std::function<bool(sdbus::MethodReply&)> read = read_nothing;
  auto started = co_await context_->bus.call_raw<bool>(std::move(start), std::move(read));
  if (started || started.error().name == IN_PROGRESS_ERROR) co_return BleResult<void>{};
  set_discovering(false);
  co_return Unexpected<BleFailure>{failure(started.error(), timeout)};
}

asio::awaitable<BleResult<void>> BluezAdapter::stop_discovery() {
  set_discovering(false);
  co_return co_await context_->bus.call(context_->call_to(path_, ADAPTER1, "StopDiscovery"));
}

asio::awaitable<BleResult<std::vector<DeviceObject>>> BluezAdapter::heard_devices(std::vector<DeviceObject> devices) {
  using Result = BleResult<std::vector<DeviceObject>>;
  return await_callback<Result>([context = context_.get(), devices = std::move(devices)](Resumer<Result> resume) {
    context->bus.post([context, devices, resume] {
      context->bus.catch_up();
      const AdvertisementLog& log = context->watches.advertisements();
      std::vector<DeviceObject> heard;
      for (const DeviceObject& device : devices) {
        const auto entry = log.find(device.path);
        if (!entry) continue;
        DeviceObject listed = device;
        if (!listed.properties.rssi) listed.properties.rssi = entry->rssi;
        if (!listed.properties.name) listed.properties.name = entry->name;
        heard.push_back(std::move(listed));
      }
      resume(std::move(heard));
    });
  });
}

asio::awaitable<BleResult<std::vector<PeripheralHandle>>> BluezAdapter::known_peripherals() {
  auto objects = co_await context_->managed_objects();
  if (!objects) co_return Unexpected<BleFailure>{std::move(objects).error()};
  std::vector<DeviceObject> devices;
  for (DeviceObject& device : objects->devices) {
    if (device.adapter_path == path_) devices.push_back(std::move(device));
  }
  auto heard = co_await heard_devices(std::move(devices));
  std::vector<PeripheralHandle> peripherals;
  for (const DeviceObject& device : *heard) peripherals.push_back(device_handle(context_, device));
  co_return peripherals;
}

}  // namespace quorvin::bluez
