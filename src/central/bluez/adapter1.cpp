#include "central/bluez/adapter1.h"

#include <algorithm>

#include "central/bluez/bluez_names.h"
#include "central/bluez/device1.h"

namespace quorvin::bluez {
namespace {

// bluetoothd's answer to a second StartDiscovery of the same client: its session is running.
constexpr std::string_view IN_PROGRESS_ERROR = "org.bluez.Error.InProgress";
// What a discovery answers when the system has no Bluetooth adapter left at all.
constexpr std::string_view NO_ADAPTER = "No Bluetooth adapter";

bool read_nothing(sdbus::MethodReply&) { return true; }

}  // namespace

BluezAdapter::BluezAdapter(std::shared_ptr<BluezContext> context, std::string path)
    : context_(std::move(context)), path_(std::move(path)) {}

std::string BluezAdapter::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

asio::awaitable<BleResult<std::string>> BluezAdapter::follow() {
  auto objects = co_await context_->managed_objects();
  if (!objects) co_return Unexpected<BleFailure>{std::move(objects).error()};
  const std::vector<AdapterObject>& adapters = objects->adapters;
  const auto powered = std::find_if(adapters.begin(), adapters.end(), [](const AdapterObject& a) { return a.powered; });
  std::lock_guard lock(mutex_);
  if (powered != adapters.end()) {
    path_ = powered->path;
  } else if (std::none_of(adapters.begin(), adapters.end(),
                          [this](const AdapterObject& a) { return a.path == path_; })) {
    // Gone, and nothing powered in its place: the system has no Bluetooth on now.
    if (adapters.empty()) co_return ble_failure(BleFailureKind::RuntimeFailure, std::string(NO_ADAPTER));
    path_ = adapters.front().path;
  }
  co_return path_;
}

void BluezAdapter::set_discovering(const std::string& path, bool discovering) {
  context_->bus.post([context = context_.get(), path, discovering] {
    context->watches.advertisements().set_discovering(path, discovering);
  });
}

asio::awaitable<BleResult<void>> BluezAdapter::start_discovery(std::vector<Uuid128> services) {
  auto followed = co_await follow();
  if (!followed) co_return Unexpected<BleFailure>{std::move(followed).error()};
  const std::string path = std::move(followed).value();
  std::vector<std::string> uuids;
  for (const Uuid128& service : services) uuids.push_back(uuid_text(service));
  auto filter = context_->call_to(path, ADAPTER1, "SetDiscoveryFilter");
  // DuplicateData keeps every advertisement coming, so Name and RSSI follow the latest one.
  filter.write_args = [uuids = std::move(uuids)](sdbus::MethodCall& message) {
    message << std::map<std::string, sdbus::Variant>{{"UUIDs", sdbus::Variant(uuids)},
                                                     {"Transport", sdbus::Variant(std::string("le"))},
                                                     {"DuplicateData", sdbus::Variant(true)}};
  };
  if (auto filtered = co_await context_->bus.call(std::move(filter)); !filtered) co_return filtered;
  // Listening starts before the call goes out, so nothing heard right after it is missed.
  set_discovering(path, true);
  auto start = context_->call_to(path, ADAPTER1, "StartDiscovery");
  const auto timeout = start.timeout;
  std::function<bool(sdbus::MethodReply&)> read = read_nothing;
  auto started = co_await context_->bus.call_raw<bool>(std::move(start), std::move(read));
  if (started || started.error().name == IN_PROGRESS_ERROR) co_return BleResult<void>{};
  set_discovering(path, false);
  co_return Unexpected<BleFailure>{failure(started.error(), timeout)};
}

asio::awaitable<BleResult<void>> BluezAdapter::stop_discovery() {
  const std::string path = this->path();
  set_discovering(path, false);
  co_return co_await context_->bus.call(context_->call_to(path, ADAPTER1, "StopDiscovery"));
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
  const std::string path = this->path();
  std::vector<DeviceObject> devices;
  for (DeviceObject& device : objects->devices) {
    if (device.adapter_path == path) devices.push_back(std::move(device));
  }
  auto heard = co_await heard_devices(std::move(devices));
  std::vector<PeripheralHandle> peripherals;
  for (const DeviceObject& device : *heard) peripherals.push_back(device_handle(context_, device));
  co_return peripherals;
}

}  // namespace quorvin::bluez
