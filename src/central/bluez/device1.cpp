#include "central/bluez/device1.h"

#include <utility>

#include <asio/steady_timer.hpp>

#include "central/bluez/bluez_names.h"
#include "central/bluez/gatt_characteristic1.h"
#include "central/bluez/pairing_failure.h"

namespace quorvin::bluez {
namespace {

using Bytes = std::vector<std::uint8_t>;

// BlueZ answers Connect on a device that is already connected this way (the link the caller
// wants is up).
constexpr std::string_view ALREADY_CONNECTED_ERROR = "org.bluez.Error.AlreadyConnected";

bool read_nothing(sdbus::MethodReply&) { return true; }

bool read_variant_bool(sdbus::MethodReply& reply) {
  sdbus::Variant value;
  reply >> value;
  return value.get<bool>();
}

void write_no_options(sdbus::MethodCall& message) { message << PropertyMap{}; }

template <class T>
Unexpected<BleFailure> refused(const DbusErrorInfo& error, std::chrono::nanoseconds timeout) {
  return Unexpected<BleFailure>{failure(error, timeout)};
}

// Runs `work(context, resume)` on the D-Bus thread, after everything posted before it and once
// every signal that has arrived is handled, so that it sees the objects as BlueZ last announced
// them. Not a coroutine: see DbusConnection::call_raw.
template <class T, class Work>
asio::awaitable<T> on_dbus_thread(BluezContext* context, Work work) {
  return await_callback<T>([context, work = std::move(work)](Resumer<T> resume) mutable {
    context->bus.post([context, work, resume] {
      context->bus.catch_up();
      work(*context, resume);
    });
  });
}

using Clock = std::chrono::steady_clock;

// D-Bus thread. `done(true)` once one of the device's `hooks` runs, `done(false)` when `grace`
// passes first.
void when_hook_runs(BluezContext& context, std::vector<std::function<void()>>& hooks, std::chrono::nanoseconds grace,
                    std::function<void(bool)> done) {
  struct Wait {
    explicit Wait(asio::io_context& io, std::function<void(bool)> on_done) : timer(io), done(std::move(on_done)) {}
    asio::steady_timer timer;
    std::function<void(bool)> done;
    void finish(bool down) {
      if (!done) return;
      timer.cancel();
      std::exchange(done, nullptr)(down);
    }
  };
  auto wait = std::make_shared<Wait>(context.bus.io(), std::move(done));
  hooks.push_back([weak = std::weak_ptr<Wait>(wait)] {
    if (auto waiting = weak.lock()) waiting->finish(true);
  });
  wait->timer.expires_after(grace);
  wait->timer.async_wait([wait](const asio::error_code&) { wait->finish(false); });
}

// D-Bus thread. `done(true)` once BlueZ reports the device's link down (at once when it is),
// `done(false)` when `grace` passes first.
void when_link_down(BluezContext& context, const std::string& device_path, std::chrono::nanoseconds grace,
                    std::function<void(bool)> done) {
  DeviceState& device = context.watches.device(device_path);
  if (!device.linked) {
    done(true);
    return;
  }
  when_hook_runs(context, device.on_link_down, grace, std::move(done));
}

// D-Bus thread. Whether bluetoothd holds a bond with the device; false when it cannot say.
void ask_paired(BluezContext& context, const std::string& device_path, std::function<void(bool)> done) {
  auto call = context.call_to(device_path, PROPERTIES, "Get");
  call.write_args = [](sdbus::MethodCall& message) { message << std::string(DEVICE1) << std::string("Paired"); };
  context.bus.send(std::move(call), [done = std::move(done)](sdbus::MethodReply* reply, const DbusErrorInfo* error) {
    if (error != nullptr) {
      done(false);
      return;
    }
    try {
      done(read_variant_bool(*reply));
    } catch (const std::exception&) {
      done(false);
    }
  });
}

// D-Bus thread. A GATT call failed: when it failed the way a failed pairing makes it fail, the
// answer says so (pairing_failure_of_gatt_call), once BlueZ has told whether the link went with
// it and whether the device is bonded.
template <class T>
void settle_gatt_failure(BluezContext& context, const std::string& device_path, BleFailure failed,
                         Clock::time_point started, Resumer<BleResult<T>> resume) {
  if (!lost_with_its_bearer(failed)) {
    resume(Unexpected<BleFailure>{std::move(failed)});
    return;
  }
  when_link_down(
      context, device_path, context.options.link_down_grace,
      [&context, device_path, failed, started, resume](bool down) {
        if (!down) {
          resume(Unexpected<BleFailure>{failed});
          return;
        }
        ask_paired(context, device_path, [&context, failed, started, resume](bool paired) {
          const GattCallAftermath aftermath{true, paired, Clock::now() - started};
          resume(Unexpected<BleFailure>{
              pairing_failure_of_gatt_call(failed, aftermath, context.options.pairing_step_limit).value_or(failed)});
        });
      });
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

asio::awaitable<bool> BluezDevice::is_gone() {
  return on_dbus_thread<bool>(context_.get(), [path = path_](BluezContext& context, Resumer<bool> resume) {
    resume(context.watches.gone(path));
  });
}

asio::awaitable<BleResult<void>> BluezDevice::connect_failed(BleFailure failed) {
  return on_dbus_thread<BleResult<void>>(context_.get(), [path = path_, failed = std::move(failed)](
                                                             BluezContext& context, Resumer<BleResult<void>> resume) {
    DeviceState& state = context.watches.device(path);
    state.in_use = false;
    // Only an aborted connection can be a bond the phone forgot; any other failure (a Connect
    // that timed out against a bluetoothd that no longer answers, say) is answered as it is.
    if (!connection_aborted(failed)) {
      state.connecting = false;
      resume(Unexpected<BleFailure>{failed});
      return;
    }
    ask_paired(context, path, [&context, path, failed, resume](bool paired) {
      auto decide = [&context, path, failed, paired, resume](bool) {
        DeviceState& device = context.watches.device(path);
        device.connecting = false;
        const bool link_came_up = device.link_seen_connecting;
        resume(Unexpected<BleFailure>{pairing_failure_of_connect(failed, paired, link_came_up).value_or(failed)});
      };
      DeviceState& device = context.watches.device(path);
      // bluetoothd answers the Connect as the ATT connection fails, and announces the link that
      // came up and went only after it: a bonded device's link is waited for a moment.
      if (!paired || device.link_seen_connecting) {
        decide(true);
        return;
      }
      when_hook_runs(context, device.on_link_announced, context.options.link_down_grace, decide);
    });
  });
}

void BluezDevice::mark_linked(bool brought_up) {
  context_->bus.post([context = context_.get(), path = path_, brought_up] {
    DeviceState& device = context->watches.device(path);
    device.linked = true;
    device.connecting = false;
    device.brought_up = device.brought_up || brought_up;
    if (!device.share) return;
    if (brought_up) {
      device.share->brought_up();
    } else {
      device.share->not_brought_up();
    }
  });
}

asio::awaitable<bool> BluezDevice::begin_use(bool connecting) {
  return on_dbus_thread<bool>(context_.get(), [path = path_, connecting](BluezContext& context, Resumer<bool> resume) {
    DeviceState& device = context.watches.device(path);
    bool taken = false;
    if (!device.share && context.shares) {
      // Without a share this bridge keeps to itself, as it would alone.
      if (auto share = context.shares->take(context.share_name(path))) {
        device.share.emplace(std::move(*share));
        taken = true;
      }
    }
    // From here a pairing with the device is the bridge's to allow (PairingAgent).
    device.in_use = true;
    if (connecting) {
      if (device.share) device.share->bringing_up();
      device.connecting = true;
      device.link_seen_connecting = false;
    }
    resume(taken);
  });
}

void BluezDevice::give_up_bringing_up(bool share_taken) {
  context_->bus.post([context = context_.get(), path = path_, share_taken] {
    DeviceState& device = context->watches.device(path);
    if (!device.share) return;
    device.share->not_brought_up();
    // A share taken for this attempt alone: this bridge never used the link.
    if (share_taken) {
      (void)std::move(*device.share).let_go();
      device.share.reset();
    }
  });
}

asio::awaitable<BleResult<void>> BluezDevice::connect() {
  // BlueZ forgets an unconnected device a while after it was last heard; its path then names
  // nothing, and only a new scan finds the phone again.
  if (co_await is_gone()) co_return ble_failure(BleFailureKind::DeviceUnknown);
  // Claimed before asking: bluetoothd goes on with a Connect whose caller has died, so a bridge
  // killed while it waits has still brought the link up.
  const bool share_taken = co_await begin_use(true);
  auto call = context_->call_to(path_, DEVICE1, "Connect");
  call.timeout = context_->options.connect_call_timeout;
  std::function<bool(sdbus::MethodReply&)> read = read_nothing;
  auto connected = co_await context_->bus.call_raw<bool>(std::move(call), std::move(read));
  if (connected) {
    mark_linked(true);
    co_return BleResult<void>{};
  }
  if (connected.error().name == ALREADY_CONNECTED_ERROR) {
    mark_linked(false);
    co_return BleResult<void>{};
  }
  give_up_bringing_up(share_taken);
  co_return co_await connect_failed(failure(connected.error(), context_->options.connect_call_timeout));
}

// Gives up what this central holds on the device: its notification sessions and sockets, its
// share of the link, and the link itself only when no other bridge uses it and a bridge brought
// it up (this one, or one that has died since). A link that was up before stays up for whoever
// else uses it.
asio::awaitable<BleResult<void>> BluezDevice::disconnect() {
  return on_dbus_thread<BleResult<void>>(
      context_.get(), [path = path_](BluezContext& context, Resumer<BleResult<void>> resume) {
        context.watches.subscriber().release(context.bus, path);
        DeviceState& device = context.watches.device(path);
        device.in_use = false;
        bool ends_link = device.brought_up;
        if (device.share) {
          const LinkShare::LetGo let_go = std::move(*device.share).let_go();
          device.share.reset();
          ends_link = let_go.last && (ends_link || let_go.brought_up_by_a_bridge);
        }
        if (!ends_link) {
          device.brought_up = false;
          context.watches.let_go(path);
          resume(BleResult<void>{});
          return;
        }
        device.brought_up = false;
        const auto timeout = context.options.method_call_timeout;
        context.bus.send(context.call_to(path, DEVICE1, "Disconnect"),
                         [resume, timeout](sdbus::MethodReply*, const DbusErrorInfo* error) {
                           if (error != nullptr) {
                             resume(refused<void>(*error, timeout));
                           } else {
                             resume(BleResult<void>{});
                           }
                         });
      });
}

asio::awaitable<BleResult<void>> BluezDevice::wait_services_resolved() {
  return on_dbus_thread<BleResult<void>>(
      context_.get(), [path = path_](BluezContext& context, Resumer<BleResult<void>> resume) {
        context.watches.resolve_waits().wait(context.bus, path, context.options.services_resolved_timeout, resume);
      });
}

// BlueZ discovers a device's services by itself once it is connected and tells when it is
// done through ServicesResolved; discovery here waits for that and reads the GATT objects.
asio::awaitable<BleResult<void>> BluezDevice::discover_services() {
  // A link that was up already (another application's, say): this bridge uses it from now on,
  // and it may need pairing.
  (void)co_await begin_use(false);
  if (auto resolved = co_await wait_services_resolved(); !resolved) co_return resolved;
  auto objects = co_await context_->managed_objects();
  if (!objects) co_return Unexpected<BleFailure>{std::move(objects).error()};

  GattTable table;
  std::map<std::string, Uuid128> service_uuids;
  for (const GattServiceObject& service : objects->services) {
    if (service.device_path != path_ && !is_below(service.path, path_)) continue;
    if (auto uuid = parse_uuid(service.uuid)) {
      service_uuids.emplace(service.path, *uuid);
      table.add_service(service.path, *uuid);
    }
  }
  std::vector<CharInfo> found;
  for (const GattCharacteristicObject& characteristic : objects->characteristics) {
    const auto service = service_uuids.find(characteristic.service_path);
    if (service == service_uuids.end()) continue;
    auto uuid = parse_uuid(characteristic.uuid);
    if (!uuid) continue;
    found.push_back(
        CharInfo{*uuid, service->second, gatt_properties_from_flags(characteristic.flags), characteristic.path});
    table.add_characteristic(characteristic.path, characteristic.service_path, *uuid);
  }
  {
    std::lock_guard lock(mutex_);
    characteristics_ = std::move(found);
  }
  publish_gatt(std::move(table));
  co_return BleResult<void>{};
}

void BluezDevice::publish_gatt(GattTable table) {
  // Posted ahead of any later call, so a subscribe finds the objects.
  context_->bus.post(
      [context = context_.get(), path = path_, table = std::move(table)] { context->watches.set_gatt(path, table); });
}

std::vector<CharInfo> BluezDevice::characteristics() {
  std::lock_guard lock(mutex_);
  return characteristics_;
}

asio::awaitable<BleResult<Bytes>> BluezDevice::read(CharInfo info) {
  return on_dbus_thread<BleResult<Bytes>>(
      context_.get(), [path = path_, info = std::move(info)](BluezContext& context, Resumer<BleResult<Bytes>> resume) {
        auto target = is_below(info.locator, path) ? context.watches.usable_path(path, info)
                                                   : ble_failure(BleFailureKind::CharacteristicMissing);
        if (!target) {
          resume(Unexpected<BleFailure>{std::move(target).error()});
          return;
        }
        // Until the reply is handled, BlueZ's announcement of the value read is held back, so it
        // is not taken for a notification.
        context.watches.begin_read(*target);
        const auto timeout = context.options.gatt_call_timeout;
        context.bus.send(DbusCall{*target, GATT_CHARACTERISTIC1, "ReadValue", timeout, write_no_options},
                         [&context, path, characteristic = *target, resume, timeout, started = Clock::now()](
                             sdbus::MethodReply* reply, const DbusErrorInfo* error) {
                           if (error != nullptr) {
                             context.watches.end_read(characteristic, std::nullopt);
                             settle_gatt_failure(context, path, failure(*error, timeout), started, resume);
                             return;
                           }
                           try {
                             Bytes value;
                             *reply >> value;
                             context.watches.end_read(characteristic, value);
                             resume(std::move(value));
                           } catch (const std::exception& e) {
                             context.watches.end_read(characteristic, std::nullopt);
                             resume(refused<Bytes>(unexpected_reply(e), timeout));
                           }
                         });
      });
}

asio::awaitable<BleResult<void>> BluezDevice::write(CharInfo info, std::vector<std::uint8_t> value, WriteMode mode) {
  return on_dbus_thread<BleResult<void>>(
      context_.get(), [path = path_, info = std::move(info), value = std::move(value), mode](
                          BluezContext& context, Resumer<BleResult<void>> resume) {
        auto target = is_below(info.locator, path) ? context.watches.usable_path(path, info)
                                                   : ble_failure(BleFailureKind::CharacteristicMissing);
        if (!target) {
          resume(Unexpected<BleFailure>{std::move(target).error()});
          return;
        }
        const auto timeout = context.options.gatt_call_timeout;
        auto write_args = [value,
                           type = std::string(write_type_option(mode, info.properties))](sdbus::MethodCall& message) {
          message << value << PropertyMap{{"type", sdbus::Variant(type)}};
        };
        context.bus.send(
            DbusCall{*target, GATT_CHARACTERISTIC1, "WriteValue", timeout, std::move(write_args)},
            [&context, path, resume, timeout, started = Clock::now()](sdbus::MethodReply*, const DbusErrorInfo* error) {
              if (error != nullptr) {
                settle_gatt_failure(context, path, failure(*error, timeout), started, resume);
              } else {
                resume(BleResult<void>{});
              }
            });
      });
}

asio::awaitable<BleResult<void>> BluezDevice::subscribe(CharInfo info) {
  return on_dbus_thread<BleResult<void>>(
      context_.get(), [path = path_, info = std::move(info)](BluezContext& context, Resumer<BleResult<void>> resume) {
        if (!is_below(info.locator, path)) {
          resume(ble_failure(BleFailureKind::CharacteristicMissing));
          return;
        }
        context.watches.subscriber().subscribe(
            context.bus, path, info, [&context, path, resume, started = Clock::now()](BleResult<void> result) {
              if (result) {
                resume(std::move(result));
                return;
              }
              settle_gatt_failure(context, path, std::move(result).error(), started, resume);
            });
      });
}

asio::awaitable<BleResult<NotificationStream>> BluezDevice::notification_stream() {
  auto channel = std::make_shared<NotificationChannel>();
  // Registered before the stream is handed out, so no notification after this call is missed.
  co_await register_stream(channel);
  co_return NotificationStream(std::move(channel));
}

asio::awaitable<bool> BluezDevice::register_stream(std::shared_ptr<NotificationChannel> channel) {
  return on_dbus_thread<bool>(
      context_.get(), [path = path_, channel = std::move(channel)](BluezContext& context, Resumer<bool> resume) {
        context.watches.open_stream(path, channel);
        resume(true);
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
