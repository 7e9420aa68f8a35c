// The BlueZ central through the Central interface, against dbusmock's BlueZ on a private bus.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "central/bluez/bluez_central.h"
#include "support/ble_failure_print.h"
#include "support/simulated_bluez.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using testing_support::SimulatedBluez;

constexpr const char* QUORVIN_SERVICE = "ae55be01-c0de-e5c1-b1e1-000000000001";
constexpr const char* AUTH_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000002";     // read, notify
constexpr const char* REQUEST_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000003";  // write
constexpr const char* COMMAND_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000010";  // write, write-without-response, notify
constexpr const char* EMPTY_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000011";    // read, empty value
constexpr const char* TAKEN_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000012";    // read, notify
constexpr const char* BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb";
constexpr const char* BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb";  // read, notify
constexpr const char* HEART_RATE_SERVICE = "0000180d-0000-1000-8000-00805f9b34fb";

constexpr const char* DEVICE1 = "org.bluez.Device1";
constexpr const char* GATT_CHARACTERISTIC1 = "org.bluez.GattCharacteristic1";

// Long enough for any operation against the simulation; only a hang reaches it.
constexpr auto OPERATION_LIMIT = 60s;

Uuid128 uuid(const char* text) { return parse_uuid(text).value(); }

template <class T>
asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

// The backend's runtime in miniature: an io_context with two worker threads.
class TestRuntime {
 public:
  TestRuntime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
  }

  // Starts the operation on a worker; the future gives its result.
  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> operation) {
    return asio::co_spawn(io_, optional_result(std::move(operation)), asio::use_future);
  }

  template <class T>
  static T finish(std::future<std::optional<T>>& pending) {
    if (pending.wait_for(OPERATION_LIMIT) != std::future_status::ready) {
      throw std::runtime_error("the operation did not complete");
    }
    return std::move(*pending.get());
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    auto pending = start(std::move(operation));
    return finish(pending);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// A Quorvin phone as BlueZ shows it once connected: the Quorvin service with four
// characteristics and a battery service beside it.
struct Phone {
  std::string address;
  std::string device;
  std::string service;
  std::string auth;
  std::string request;
  std::string command;
  std::string empty;
  std::string battery_service;
  std::string battery_level;
};

Phone add_phone(SimulatedBluez& bluez, const std::string& address, const std::string& connect = "resolves",
                const std::string& adapter = "hci0") {
  Phone phone;
  phone.address = address;
  phone.device = bluez.add_device({.adapter = adapter,
                                   .address = address,
                                   .name = "Quorvin Phone",
                                   .uuids = {QUORVIN_SERVICE, BATTERY_SERVICE},
                                   .connect = connect});
  phone.service = bluez.add_service(phone.device, "service0010", QUORVIN_SERVICE);
  phone.auth = bluez.add_characteristic(phone.service, "char0011", AUTH_CHAR, {"read", "notify"}, "0102a0ff");
  phone.request = bluez.add_characteristic(phone.service, "char0013", REQUEST_CHAR, {"write"});
  phone.command =
      bluez.add_characteristic(phone.service, "char0015", COMMAND_CHAR, {"write-without-response", "write", "notify"});
  phone.empty = bluez.add_characteristic(phone.service, "char0017", EMPTY_CHAR, {"read", "encrypt-read"});
  phone.battery_service = bluez.add_service(phone.device, "service0020", BATTERY_SERVICE);
  phone.battery_level =
      bluez.add_characteristic(phone.battery_service, "char0021", BATTERY_LEVEL, {"read", "notify"}, "64");
  return phone;
}

CharInfo char_at(const std::vector<CharInfo>& characteristics, const std::string& path) {
  for (const CharInfo& info : characteristics) {
    if (info.locator == path) return info;
  }
  throw std::runtime_error("no characteristic at " + path);
}

class BluezCentralTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez.address().c_str(), 1); }

  AdapterHandle first_adapter(Central& central) {
    auto adapters = runtime.run(central.adapters());
    if (!adapters || adapters->empty()) throw std::runtime_error("no adapter");
    return adapters->front();
  }

  // The phone's advertisement as the radio hears it.
  void advertise(const std::string& address, const std::string& adapter = "hci0") {
    bluez.advertise({.adapter = adapter,
                     .address = address,
                     .name = "Quorvin Phone",
                     .rssi = -70,
                     .uuids = {QUORVIN_SERVICE, BATTERY_SERVICE}});
  }

  // A scan that hears the phone, as the backend makes it.
  PeripheralHandle peripheral(Adapter& adapter, const std::string& address) {
    if (!runtime.run(adapter.start_discovery({uuid(QUORVIN_SERVICE)}))) throw std::runtime_error("no discovery");
    advertise(address);
    auto known = runtime.run(adapter.known_peripherals());
    (void)runtime.run(adapter.stop_discovery());
    if (!known) throw std::runtime_error("listing failed");
    for (auto& handle : *known) {
      if (handle->id_text() == address) return handle;
    }
    throw std::runtime_error("no peripheral " + address);
  }

  // Connected, discovered, its stream open: what a connect of the backend leaves behind.
  struct Connected {
    PeripheralHandle handle;
    std::vector<CharInfo> characteristics;
    std::optional<NotificationStream> stream;
  };
  Connected connect(Adapter& adapter, const std::string& address) {
    Connected connected{peripheral(adapter, address), {}, std::nullopt};
    if (!runtime.run(connected.handle->connect())) throw std::runtime_error("connect failed");
    if (!runtime.run(connected.handle->discover_services())) throw std::runtime_error("discovery failed");
    connected.characteristics = connected.handle->characteristics();
    auto stream = runtime.run(connected.handle->notification_stream());
    if (!stream) throw std::runtime_error("no stream");
    connected.stream.emplace(std::move(stream).value());
    return connected;
  }

  // The simulation outlives the runtime, whose coroutines may still wait on the bus.
  SimulatedBluez bluez;
  TestRuntime runtime;
};

TEST_F(BluezCentralTest, ListsThePoweredAdaptersInObjectPathOrder) {
  bluez.add_adapter("hci1");
  bluez.add_adapter("hci0");
  bluez.add_adapter("hci2", false);
  auto central = make_bluez_central();

  auto adapters = runtime.run(central->adapters());
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 2u);
  ASSERT_TRUE(runtime.run(adapters->front()->start_discovery({uuid(QUORVIN_SERVICE)})));
  EXPECT_EQ(bluez.call_count("/org/bluez/hci0", "StartDiscovery"), 1);
  EXPECT_EQ(bluez.call_count("/org/bluez/hci1", "StartDiscovery"), 0);
}

TEST(BluezCentralWithoutAdapter, FindsNoneWhateverIsMissing) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<SimulatedBluez>()> set_up;  // leaves DBUS_SYSTEM_BUS_ADDRESS set
    bool fails;                                               // a failure, rather than an empty list
  };
  const Case cases[] = {
      {"no bus at the address",
       [] {
         ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvin-test-bus", 1);
         return std::unique_ptr<SimulatedBluez>();
       },
       true},
      {"a bus without BlueZ",
       [] {
         auto bluez = std::make_unique<SimulatedBluez>();
         bluez->kill_bluez();
         ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez->address().c_str(), 1);
         return bluez;
       },
       true},
      {"BlueZ without adapters",
       [] {
         auto bluez = std::make_unique<SimulatedBluez>();
         ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez->address().c_str(), 1);
         return bluez;
       },
       false},
      {"only a switched-off adapter",
       [] {
         auto bluez = std::make_unique<SimulatedBluez>();
         bluez->add_adapter("hci0", false);
         ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez->address().c_str(), 1);
         return bluez;
       },
       false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto bluez = row.set_up();
    TestRuntime runtime;
    auto central = make_bluez_central();
    auto adapters = runtime.run(central->adapters());
    if (row.fails) {
      EXPECT_FALSE(adapters);
    } else {
      ASSERT_TRUE(adapters);
      EXPECT_TRUE(adapters->empty());
    }
  }
}

TEST_F(BluezCentralTest, DiscoveryFiltersOnTheServiceOverLeWithEveryAdvertisementThenStops) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);

  ASSERT_TRUE(runtime.run(adapter->start_discovery({uuid(QUORVIN_SERVICE)})));
  EXPECT_EQ(bluez.calls("/org/bluez/hci0", "SetDiscoveryFilter"),
            R"([[{"DuplicateData": true, "Transport": "le", "UUIDs": ["ae55be01-c0de-e5c1-b1e1-000000000001"]}]])");
  EXPECT_EQ(bluez.call_count("/org/bluez/hci0", "StartDiscovery"), 1);
  EXPECT_EQ(bluez.call_count("/org/bluez/hci0", "StopDiscovery"), 0);

  ASSERT_TRUE(runtime.run(adapter->stop_discovery()));
  EXPECT_EQ(bluez.call_count("/org/bluez/hci0", "StopDiscovery"), 1);
}

// BlueZ keeps device objects nobody hears now: bonded phones forever (services from storage,
// no RSSI) and others for a while after anyone last heard them. A scan lists what this central
// heard during its own discovery, now or in an earlier one, with the latest name and RSSI, and
// keeps the RSSI BlueZ clears when discovery stops.
TEST_F(BluezCentralTest, KnownPeripheralsAreTheDevicesHeardDuringOurDiscovery) {
  bluez.add_adapter("hci0");
  bluez.add_adapter("hci1");
  bluez.add_device(
      {.address = "AA:BB:CC:DD:EE:0B", .name = "Bonded Phone", .uuids = {QUORVIN_SERVICE}, .paired = true});
  bluez.add_device({.address = "AA:BB:CC:DD:EE:0C", .name = "Stale Phone", .uuids = {QUORVIN_SERVICE}});
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);

  // Heard before our discovery: not ours to list.
  EXPECT_EQ(bluez.advertise({.address = "AA:BB:CC:DD:EE:01", .uuids = {QUORVIN_SERVICE}}), "unheard");
  ASSERT_TRUE(runtime.run(adapter->start_discovery({uuid(QUORVIN_SERVICE)})));
  EXPECT_EQ(bluez.advertise({.address = "AA:BB:CC:DD:EE:01",
                             .name = "Quorvin Phone",
                             .rssi = -70,
                             .uuids = {QUORVIN_SERVICE, BATTERY_SERVICE}}),
            "heard");
  bluez.advertise({.address = "AA:BB:CC:DD:EE:01", .rssi = -64, .uuids = {QUORVIN_SERVICE, BATTERY_SERVICE}});
  // 127 is HCI's "RSSI not available", which emulated controllers report: no signal strength.
  bluez.advertise({.address = "AA:BB:CC:DD:EE:02", .rssi = 127, .uuids = {QUORVIN_SERVICE}});
  bluez.advertise({.address = "AA:BB:CC:DD:EE:03", .name = "Watch", .rssi = -60, .uuids = {HEART_RATE_SERVICE}});
  bluez.advertise({.adapter = "hci1", .address = "AA:BB:CC:DD:EE:04", .rssi = -50, .uuids = {QUORVIN_SERVICE}});

  const auto listing = [&] {
    auto known = runtime.run(adapter->known_peripherals());
    EXPECT_TRUE(known);
    std::map<std::string, PeripheralProperties> seen;
    for (auto& handle : known.value())
      seen.emplace(handle->id_text(), runtime.run(handle->properties()).value().value());
    return std::pair{std::move(known).value(), seen};
  };
  auto [known, seen] = listing();
  std::vector<std::string> ids;
  for (const auto& [id, properties] : seen) ids.push_back(id);
  // Not the bonded or stale phones, nor the watch (the discovery filter leaves it unreported),
  // nor the phone on the other adapter.
  EXPECT_EQ(ids, (std::vector<std::string>{"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"}));
  const auto& phone = seen.at("AA:BB:CC:DD:EE:01");
  EXPECT_EQ(phone.services, (std::vector<Uuid128>{uuid(BATTERY_SERVICE), uuid(QUORVIN_SERVICE)}));
  EXPECT_EQ(phone.name, "Quorvin Phone");
  EXPECT_EQ(phone.rssi, std::optional<std::int16_t>(-64));
  const auto& unnamed = seen.at("AA:BB:CC:DD:EE:02");
  EXPECT_EQ(unnamed.name, std::nullopt);
  EXPECT_EQ(unnamed.rssi, std::nullopt);

  // After discovery stops BlueZ clears RSSI; a later listing still has the last one heard, and
  // hands out the same objects.
  ASSERT_TRUE(runtime.run(adapter->stop_discovery()));
  auto [again, seen_again] = listing();
  EXPECT_EQ(seen_again.at("AA:BB:CC:DD:EE:01").rssi, std::optional<std::int16_t>(-64));
  ASSERT_EQ(again.size(), known.size());
  for (auto& handle : again) {
    EXPECT_NE(std::find(known.begin(), known.end(), handle), known.end()) << handle->id_text();
  }
}

// bluetoothd allows one discovery session per client; a second StartDiscovery of ours answers
// InProgress, which means it is running.
TEST_F(BluezCentralTest, DiscoveryAlreadyRunningForUsIsAccepted) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  ASSERT_TRUE(runtime.run(adapter->start_discovery({uuid(QUORVIN_SERVICE)})));
  EXPECT_TRUE(runtime.run(adapter->start_discovery({uuid(QUORVIN_SERVICE)})));
  EXPECT_NE(bluez.discovery_sessions(), "[]");
  ASSERT_TRUE(runtime.run(adapter->stop_discovery()));
  EXPECT_EQ(bluez.discovery_sessions(), "[]");
}

// 30 s after it was last heard BlueZ removes an unconnected device; only a new scan finds it.
TEST_F(BluezCentralTest, ConnectingToADeviceBluezForgotFailsAsAnUnknownDevice) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto device = peripheral(*adapter, phone.address);
  EXPECT_EQ(bluez.expire(phone.device), "removed");

  auto connected = runtime.run(device->connect());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (BleFailure{BleFailureKind::DeviceUnknown, "", 0ns}));

  // Heard again, the same handle connects.
  EXPECT_EQ(peripheral(*adapter, phone.address), device);
  EXPECT_TRUE(runtime.run(device->connect()));
}

TEST_F(BluezCentralTest, ConnectThenDiscoveryListsEveryCharacteristicWithItsServiceAndProperties) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto device = peripheral(*first_adapter(*central), "AA:BB:CC:DD:EE:01");

  EXPECT_EQ(runtime.run(device->is_connected()).value(), false);
  ASSERT_TRUE(runtime.run(device->connect()));
  EXPECT_EQ(runtime.run(device->is_connected()).value(), true);
  EXPECT_EQ(bluez.call_count(phone.device, "Connect"), 1);
  ASSERT_TRUE(runtime.run(device->discover_services()));

  using Row = std::tuple<std::string, Uuid128, Uuid128, int>;
  std::vector<Row> listed;
  for (const CharInfo& info : device->characteristics()) {
    listed.emplace_back(info.locator, info.uuid, info.service_uuid, info.properties);
  }
  const std::vector<Row> expected{
      {phone.auth, uuid(AUTH_CHAR), uuid(QUORVIN_SERVICE), 0x12},
      {phone.request, uuid(REQUEST_CHAR), uuid(QUORVIN_SERVICE), 0x08},
      {phone.command, uuid(COMMAND_CHAR), uuid(QUORVIN_SERVICE), 0x1c},
      {phone.empty, uuid(EMPTY_CHAR), uuid(QUORVIN_SERVICE), 0x02},
      {phone.battery_level, uuid(BATTERY_LEVEL), uuid(BATTERY_SERVICE), 0x12},
  };
  EXPECT_EQ(listed, expected);

  ASSERT_TRUE(runtime.run(device->disconnect()));
  EXPECT_EQ(bluez.call_count(phone.device, "Disconnect"), 1);
  EXPECT_EQ(runtime.run(device->is_connected()).value(), false);
}

TEST_F(BluezCentralTest, DiscoveryWaitsUntilBluezHasResolvedTheServices) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01", "connect_only");
  auto central = make_bluez_central();
  auto device = peripheral(*first_adapter(*central), "AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(runtime.run(device->connect()));

  auto discovery = runtime.start(device->discover_services());
  bluez.wait_call("GetAll");  // the central has read the device's state: not resolved yet
  EXPECT_NE(discovery.wait_for(0s), std::future_status::ready);
  bluez.set_bool(phone.device, DEVICE1, "ServicesResolved", true);

  EXPECT_TRUE(TestRuntime::finish(discovery));
  EXPECT_EQ(device->characteristics().size(), 5u);
}

TEST_F(BluezCentralTest, DiscoveryGivesUpAfterItsLimitWhenServicesNeverResolve) {
  bluez.add_adapter("hci0");
  add_phone(bluez, "AA:BB:CC:DD:EE:01", "connect_only");
  BluezCentralOptions options;
  options.services_resolved_timeout = 200ms;
  auto central = make_bluez_central(options);
  auto device = peripheral(*first_adapter(*central), "AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(runtime.run(device->connect()));

  // A limit of the central's own reports the limit.
  auto discovered = runtime.run(device->discover_services());
  ASSERT_FALSE(discovered);
  EXPECT_EQ(discovered.error(), (BleFailure{BleFailureKind::TimedOut, "", 200ms}));
  EXPECT_TRUE(device->characteristics().empty());
}

TEST_F(BluezCentralTest, DiscoveryFailsWhenTheLinkIsDownOrDropsMeanwhile) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01", "connect_only");
  auto central = make_bluez_central();
  auto device = peripheral(*first_adapter(*central), "AA:BB:CC:DD:EE:01");

  auto never_connected = runtime.run(device->discover_services());
  ASSERT_FALSE(never_connected);
  EXPECT_EQ(never_connected.error().kind, BleFailureKind::PeripheralNotConnected);

  ASSERT_TRUE(runtime.run(device->connect()));
  auto discovery = runtime.start(device->discover_services());
  bluez.wait_call("GetAll", 2);
  bluez.set_bool(phone.device, DEVICE1, "Connected", false);
  auto dropped = TestRuntime::finish(discovery);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, BleFailureKind::PeripheralNotConnected);
}

TEST_F(BluezCentralTest, ConnectRefusalsAreTranslatedAndAnAlreadyConnectedDeviceIsConnected) {
  bluez.add_adapter("hci0");
  bluez.add_device({.address = "AA:BB:CC:DD:EE:01",
                    .uuids = {QUORVIN_SERVICE},
                    .connect = "error:org.bluez.Error.Failed:le-connection-abort-by-local"});
  const std::string shared =
      bluez.add_device({.address = "AA:BB:CC:DD:EE:02", .uuids = {QUORVIN_SERVICE}, .connected = true});
  // bluetoothd 5.66 answers an LE Connect on a connected device with success; other versions
  // answer AlreadyConnected, which means the same.
  bluez.fail_next(shared, DEVICE1, "Connect", "org.bluez.Error.AlreadyConnected", "Already Connected");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);

  auto refused = runtime.run(peripheral(*adapter, "AA:BB:CC:DD:EE:01")->connect());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (BleFailure{BleFailureKind::RuntimeFailure, "le-connection-abort-by-local", 0ns}));

  auto already = peripheral(*adapter, "AA:BB:CC:DD:EE:02");
  EXPECT_EQ(runtime.run(already->is_connected()).value(), true);
  EXPECT_TRUE(runtime.run(already->connect()));
  // Another application brought that link up (between a state query and this Connect, say): it
  // is not this central's to drop.
  EXPECT_TRUE(runtime.run(already->disconnect()));
  EXPECT_EQ(bluez.call_count(shared, "Disconnect"), 0);
  EXPECT_EQ(runtime.run(already->is_connected()).value(), true);
}

TEST_F(BluezCentralTest, ReadReturnsTheValueAndWriteSendsARequestUnlessACommandIsAllowed) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto connected = connect(*adapter, "AA:BB:CC:DD:EE:01");
  auto& device = connected.handle;

  EXPECT_EQ(runtime.run(device->read(char_at(connected.characteristics, phone.auth))).value(),
            (std::vector<std::uint8_t>{0x01, 0x02, 0xa0, 0xff}));
  EXPECT_EQ(runtime.run(device->read(char_at(connected.characteristics, phone.empty))).value(),
            std::vector<std::uint8_t>{});

  struct Write {
    std::string path;
    std::vector<std::uint8_t> value;
    WriteMode mode;
  };
  const Write writes[] = {
      {phone.request, {0x0a}, WriteMode::WithResponse},
      {phone.request, {0x0b}, WriteMode::WithoutResponse},  // no write-without-response property
      {phone.command, {0x0c, 0x0d}, WriteMode::WithoutResponse},
      {phone.command, {}, WriteMode::WithResponse},
  };
  for (const Write& write : writes) {
    EXPECT_TRUE(runtime.run(device->write(char_at(connected.characteristics, write.path), write.value, write.mode)));
  }
  EXPECT_EQ(bluez.writes(phone.request), "0a:request,0b:request");
  EXPECT_EQ(bluez.writes(phone.command), "0c0d:command,:request");
}

TEST_F(BluezCentralTest, NotificationsOfTheDeviceArriveOnItsStreamInOrder) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  const Phone other = add_phone(bluez, "AA:BB:CC:DD:EE:02");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto connected = connect(*adapter, "AA:BB:CC:DD:EE:01");
  auto other_connected = connect(*adapter, "AA:BB:CC:DD:EE:02");

  for (const auto& path : {phone.auth, phone.command}) {
    ASSERT_TRUE(runtime.run(connected.handle->subscribe(char_at(connected.characteristics, path))));
  }
  ASSERT_TRUE(runtime.run(other_connected.handle->subscribe(char_at(other_connected.characteristics, other.auth))));

  bluez.notify(other.auth, "ee");  // the other phone's stream, not this one
  bluez.notify(phone.auth, "01");
  bluez.notify(phone.auth, "0203");
  bluez.notify(phone.command, "");
  bluez.notify(phone.auth, "04");

  const std::vector<std::pair<Uuid128, std::vector<std::uint8_t>>> expected{
      {uuid(AUTH_CHAR), {0x01}}, {uuid(AUTH_CHAR), {0x02, 0x03}}, {uuid(COMMAND_CHAR), {}}, {uuid(AUTH_CHAR), {0x04}}};
  for (const auto& [expected_uuid, expected_value] : expected) {
    auto item = runtime.run(connected.stream->next());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->uuid, expected_uuid);
    EXPECT_EQ(item->value, expected_value);
  }
  auto other_item = runtime.run(other_connected.stream->next());
  ASSERT_TRUE(other_item);
  EXPECT_EQ(other_item->value, std::vector<std::uint8_t>{0xee});

  // Nothing else was queued: after the link goes down the reader sees the end at once.
  ASSERT_TRUE(runtime.run(connected.handle->disconnect()));
  EXPECT_EQ(runtime.run(connected.stream->next()), std::nullopt);
  ASSERT_TRUE(runtime.run(other_connected.handle->disconnect()));
  EXPECT_EQ(runtime.run(other_connected.stream->next()), std::nullopt);
}

// With a StartNotify session, BlueZ's Value signal carries notifications, and also what a read
// returns, which bluetoothd keeps as the cached Value and announces before the read's reply
// (older BlueZ: after it). Neither announcement is pushed; a real notification that comes
// during the read still is, and so is a later one that repeats the read value. Another
// application's session rules out acquiring, which leaves this central a session too.
TEST_F(BluezCentralTest, AReadsAnnouncedValueIsNoNotification) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  const std::string early =
      bluez.add_characteristic(phone.service, "char0019", REQUEST_CHAR, {"read", "notify"}, "0b0c", "after");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto connected = connect(*adapter, "AA:BB:CC:DD:EE:01");
  auto& device = connected.handle;
  for (const auto& path : {phone.auth, early}) {
    bluez.client_start_notify(path);
    ASSERT_TRUE(runtime.run(device->subscribe(char_at(connected.characteristics, path))));
    EXPECT_NE(bluez.sessions(path).find(R"("acquired": "")"), std::string::npos) << bluez.sessions(path);
    // bluetoothd sends every session a Value signal of its own; with ours alone, one.
    bluez.client_stop_notify(path);
  }

  // Back to back, a read's announcement often comes while the next read is under way.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(runtime.run(device->read(char_at(connected.characteristics, phone.auth))).value(),
              (std::vector<std::uint8_t>{0x01, 0x02, 0xa0, 0xff}));
  }
  EXPECT_EQ(runtime.run(device->read(char_at(connected.characteristics, early))).value(),
            (std::vector<std::uint8_t>{0x0b, 0x0c}));
  // The last read's announcement comes when BlueZ is idle, so it may well follow this.
  bluez.notify(phone.auth, "05");
  bluez.notify(early, "0b0c");

  const std::vector<std::pair<Uuid128, std::vector<std::uint8_t>>> expected{{uuid(AUTH_CHAR), {0x05}},
                                                                            {uuid(REQUEST_CHAR), {0x0b, 0x0c}}};
  for (const auto& [expected_uuid, expected_value] : expected) {
    auto item = runtime.run(connected.stream->next());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->uuid, expected_uuid);
    EXPECT_EQ(item->value, expected_value);
  }
  ASSERT_TRUE(runtime.run(device->disconnect()));
  EXPECT_EQ(runtime.run(connected.stream->next()), std::nullopt);
}

// AcquireNotify hands this central a socket of its own, so values reach it once and nothing
// another client does shows up. BlueZ refuses it for a characteristic that only indicates or
// that another client holds a session on; StartNotify still works then. Once another client
// has acquired a characteristic, BlueZ refuses both.
TEST_F(BluezCentralTest, NotificationsAreAcquiredWhereBluezAllowsItAndASessionOtherwise) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  const std::string indicated = bluez.add_characteristic(phone.service, "char0019", REQUEST_CHAR, {"read", "indicate"});
  const std::string taken = bluez.add_characteristic(phone.service, "char001b", TAKEN_CHAR, {"read", "notify"});
  auto central = make_bluez_central();
  auto connected = connect(*first_adapter(*central), phone.address);
  auto& device = connected.handle;
  const std::string other_client = bluez.client_name();
  bluez.client_start_notify(phone.command);
  bluez.client_start_notify(indicated);

  struct Case {
    std::string path;
    bool acquired;  // by this central; otherwise a session
  };
  const Case cases[] = {{phone.auth, true}, {indicated, false}, {phone.command, false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(runtime.run(device->subscribe(char_at(connected.characteristics, row.path))));
    // Once only: a second subscribe holds no second session.
    ASSERT_TRUE(runtime.run(device->subscribe(char_at(connected.characteristics, row.path))));
    const std::string sessions = bluez.sessions(row.path);
    const bool acquired_here = sessions.find(R"("acquired": "")") == std::string::npos &&
                               sessions.find(R"("acquired": ")" + other_client + "\"") == std::string::npos;
    EXPECT_EQ(acquired_here, row.acquired) << sessions;
    EXPECT_EQ(sessions.find(R"("registered": true)") != std::string::npos, !row.acquired) << sessions;
  }

  // bluetoothd gives each session a Value signal of its own, and nothing in a signal tells a copy
  // from a repeated value; with the other sessions gone, each value comes once.
  bluez.client_stop_notify(phone.command);
  bluez.client_stop_notify(indicated);
  bluez.client_acquire_notify(taken);
  auto refused = runtime.run(device->subscribe(char_at(connected.characteristics, taken)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (BleFailure{BleFailureKind::RuntimeFailure, "Notify acquired", 0ns}));

  // Another client's session and reads, and a characteristic nobody here subscribed, bring
  // nothing; every value subscribed here comes once.
  bluez.client_start_notify(phone.battery_level);
  bluez.notify(phone.battery_level, "50");
  bluez.client_read(phone.auth);
  bluez.notify(phone.auth, "01");
  EXPECT_EQ(runtime.run(connected.stream->next())->value, std::vector<std::uint8_t>{0x01});
  bluez.notify(indicated, "02");
  EXPECT_EQ(runtime.run(connected.stream->next())->value, std::vector<std::uint8_t>{0x02});
  bluez.notify(phone.command, "03");
  EXPECT_EQ(runtime.run(connected.stream->next())->value, std::vector<std::uint8_t>{0x03});
  bluez.notify(phone.auth, "04");
  auto last = runtime.run(connected.stream->next());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->uuid, uuid(AUTH_CHAR));
  EXPECT_EQ(last->value, std::vector<std::uint8_t>{0x04});

  // Disconnecting gives all of it back.
  ASSERT_TRUE(runtime.run(device->disconnect()));
  for (const auto& path : {phone.auth, indicated}) {
    EXPECT_EQ(bluez.sessions(path), R"({"acquired": "", "notify": [], "notifying": false})") << path;
  }
}

// Some refusals of AcquireNotify leave StartNotify open: the characteristic cannot be acquired,
// someone holds a session on it, or this bluetoothd predates the method. After those the
// subscription is a session, which carries the values; after any other refusal the subscription
// fails with it and no session is asked for. BlueZ refuses each acquisition here once, whatever
// the characteristic, so that the answer alone decides.
TEST_F(BluezCentralTest, AcquisitionRefusalsThatLeaveStartNotifyOpenEndInASessionAndOthersFail) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  struct Case {
    const char* error;
    const char* message;
    std::optional<BleFailure> failed;  // nothing: a session
  };
  const Case cases[] = {
      {"org.bluez.Error.NotSupported", "Operation is not supported", std::nullopt},
      {"org.bluez.Error.NotPermitted", "Notify acquired", std::nullopt},
      {"org.bluez.Error.InProgress", "In Progress", std::nullopt},
      {"org.freedesktop.DBus.Error.UnknownMethod", "No such method 'AcquireNotify'", std::nullopt},
      {"org.bluez.Error.Failed", "Not connected", BleFailure{BleFailureKind::PeripheralNotConnected, "", 0ns}},
      {"org.bluez.Error.NotAuthorized", "Operation Not Authorized",
       BleFailure{BleFailureKind::RuntimeFailure, "Operation Not Authorized", 0ns}},
  };
  // A characteristic of its own for each case, so that every subscription is a first one.
  std::vector<std::string> paths;
  std::vector<Uuid128> uuids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string number = std::to_string(30 + i);
    const std::string text = "ae55be01-c0de-e5c1-b1e1-0000000000" + number;
    paths.push_back(bluez.add_characteristic(phone.service, "char00" + number, text, {"read", "notify"}));
    uuids.push_back(uuid(text.c_str()));
  }
  auto central = make_bluez_central();
  auto connected = connect(*first_adapter(*central), phone.address);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& row = cases[i];
    SCOPED_TRACE(row.error);
    bluez.fail_next(paths[i], GATT_CHARACTERISTIC1, "AcquireNotify", row.error, row.message);
    auto subscribed = runtime.run(connected.handle->subscribe(char_at(connected.characteristics, paths[i])));
    EXPECT_EQ(bluez.call_count(paths[i], "AcquireNotify"), 1);
    if (row.failed) {
      ASSERT_FALSE(subscribed);
      EXPECT_EQ(subscribed.error(), *row.failed);
      EXPECT_EQ(bluez.call_count(paths[i], "StartNotify"), 0);
      EXPECT_EQ(bluez.notify(paths[i], "ee"), "dropped: not subscribed");
      continue;
    }
    ASSERT_TRUE(subscribed) << testing::PrintToString(subscribed.error());
    EXPECT_EQ(bluez.call_count(paths[i], "StartNotify"), 1);
    const std::vector<std::uint8_t> value{static_cast<std::uint8_t>(i)};
    EXPECT_EQ(bluez.notify(paths[i], "0" + std::to_string(i)), "signal x1");
    auto item = runtime.run(connected.stream->next());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->uuid, uuids[i]);
    EXPECT_EQ(item->value, value);
  }
}

// bluetoothd closes an acquired socket with the link and keeps a StartNotify session for the
// next one, which it registers again with the phone: neither may bring values before the backend
// subscribes again, and subscribing again asks BlueZ again.
TEST_F(BluezCentralTest, SubscriptionsEndWithTheLinkAndSubscribingAgainAsksBluezAgain) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  const std::string indicated = bluez.add_characteristic(phone.service, "char0019", REQUEST_CHAR, {"read", "indicate"});
  auto central = make_bluez_central();
  auto connected = connect(*first_adapter(*central), phone.address);
  auto& device = connected.handle;
  const auto subscribe_both = [&] {
    for (const auto& path : {phone.auth, indicated}) {
      ASSERT_TRUE(runtime.run(device->subscribe(char_at(connected.characteristics, path)))) << path;
    }
  };
  subscribe_both();

  bluez.drop_link(phone.device);
  EXPECT_EQ(runtime.run(connected.stream->next()), std::nullopt);
  ASSERT_TRUE(runtime.run(device->connect()));
  ASSERT_TRUE(runtime.run(device->discover_services()));
  auto stream = runtime.run(device->notification_stream());
  ASSERT_TRUE(stream);

  EXPECT_EQ(bluez.notify(indicated, "01"), "signal x1");  // the old session, registered again
  EXPECT_EQ(bluez.notify(phone.auth, "02"), "dropped: not subscribed");
  subscribe_both();
  EXPECT_EQ(bluez.call_count(phone.auth, "AcquireNotify"), 2);
  EXPECT_EQ(bluez.call_count(indicated, "StartNotify"), 2);
  // Had the session's value before the subscription been taken, it would come first.
  bluez.notify(indicated, "03");
  EXPECT_EQ(runtime.run(stream->next())->value, std::vector<std::uint8_t>{0x03});
  bluez.notify(phone.auth, "04");
  EXPECT_EQ(runtime.run(stream->next())->value, std::vector<std::uint8_t>{0x04});
}

// The link drops while BlueZ turns notifications on. bluetoothd still accepts StartNotify on a
// dead link (it queues the session for the next one) and refuses AcquireNotify; either way
// nothing will come on this link, so the subscription fails as not connected.
TEST_F(BluezCentralTest, ASubscriptionWhoseLinkDropsMeanwhileFailsAsNotConnected) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  const std::string indicated = bluez.add_characteristic(phone.service, "char0019", REQUEST_CHAR, {"read", "indicate"});
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  for (const std::string& path : {indicated, phone.auth}) {
    SCOPED_TRACE(path);
    auto connected = connect(*adapter, phone.address);
    const char* method = path == indicated ? "StartNotify" : "AcquireNotify";
    bluez.drop_link_during_next(path, GATT_CHARACTERISTIC1, method);
    auto subscribed = runtime.run(connected.handle->subscribe(char_at(connected.characteristics, path)));
    ASSERT_FALSE(subscribed);
    EXPECT_EQ(subscribed.error().kind, BleFailureKind::PeripheralNotConnected);
    EXPECT_EQ(bluez.call_count(path, method), 1);
  }
}

TEST_F(BluezCentralTest, TheStreamDeliversWhatCameThenEndsWhenTheDeviceIsGone) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);

  struct Case {
    const char* name;
    std::function<void(const Phone&, Connected&)> end;
  };
  const Case cases[] = {
      {"the central disconnects",
       [&](const Phone&, Connected& connected) { ASSERT_TRUE(runtime.run(connected.handle->disconnect())); }},
      {"the link drops",
       [&](const Phone& phone, Connected&) { bluez.set_bool(phone.device, DEVICE1, "Connected", false); }},
      {"BlueZ removes the device", [&](const Phone& phone, Connected&) { bluez.remove_device("hci0", phone.device); }},
      {"a new stream is opened",
       [&](const Phone&, Connected& connected) {
         auto newer = runtime.run(connected.handle->notification_stream());
         ASSERT_TRUE(newer);
       }},
      // Last: nothing answers after it. A crashed bluetoothd removes no objects.
      {"BlueZ leaves the bus", [&](const Phone&, Connected&) { bluez.kill_bluez(); }},
  };
  int index = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string address = "AA:BB:CC:DD:EE:1" + std::to_string(index++);
    const Phone phone = add_phone(bluez, address);
    auto connected = connect(*adapter, address);
    ASSERT_TRUE(runtime.run(connected.handle->subscribe(char_at(connected.characteristics, phone.auth))));
    bluez.notify(phone.auth, "2a");
    // The value must have reached the central before the end does.
    auto first = runtime.run(connected.stream->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, std::vector<std::uint8_t>{0x2a});

    row.end(phone, connected);
    EXPECT_EQ(runtime.run(connected.stream->next()), std::nullopt);
  }
}

TEST_F(BluezCentralTest, ErrorRepliesOfBluezReachTheCallerAsFailures) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto connected = connect(*first_adapter(*central), "AA:BB:CC:DD:EE:01");
  const CharInfo auth = char_at(connected.characteristics, phone.auth);

  struct Case {
    const char* error;
    const char* message;
    BleFailure expected;
  };
  const Case cases[] = {
      {"org.bluez.Error.NotConnected", "Not Connected", {BleFailureKind::PeripheralNotConnected, "", 0ns}},
      {"org.bluez.Error.NotAuthorized",
       "Operation Not Authorized",
       {BleFailureKind::RuntimeFailure, "Operation Not Authorized", 0ns}},
      {"org.bluez.Error.Failed", "Not connected", {BleFailureKind::PeripheralNotConnected, "", 0ns}},
      {"org.bluez.Error.NotSupported",
       "Operation is not supported",
       {BleFailureKind::Unsupported, "Operation is not supported", 0ns}},
      {"org.bluez.Error.Failed",
       "Operation failed with ATT error: 0x0e",
       {BleFailureKind::RuntimeFailure, "Operation failed with ATT error: 0x0e", 0ns}},
      {"com.example.Strange", "odd", {BleFailureKind::OtherFailure, "com.example.Strange: odd", 0ns}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.error);
    bluez.fail(phone.auth, GATT_CHARACTERISTIC1, "ReadValue", "a{sv}", "ay", row.error, row.message);
    auto read = runtime.run(connected.handle->read(auth));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.expected);
  }
  // A characteristic of another device is not this device's to use.
  CharInfo foreign = auth;
  foreign.locator = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_09/service0010/char0011";
  auto read = runtime.run(connected.handle->read(foreign));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, BleFailureKind::CharacteristicMissing);
}

TEST_F(BluezCentralTest, ACallBluezNeverAnswersTimesOutWithItsTimeout) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  BluezCentralOptions options;
  options.method_call_timeout = 300ms;
  auto central = make_bluez_central(options);
  auto connected = connect(*first_adapter(*central), "AA:BB:CC:DD:EE:01");

  bluez.hang(phone.auth, GATT_CHARACTERISTIC1, "ReadValue", "a{sv}", "ay");
  auto read = runtime.run(connected.handle->read(char_at(connected.characteristics, phone.auth)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (BleFailure{BleFailureKind::TimedOut, "", 300ms}));
}

TEST_F(BluezCentralTest, BluezDyingDuringACallFailsItAndEveryCallAfterIt) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto connected = connect(*adapter, "AA:BB:CC:DD:EE:01");

  bluez.hang(phone.auth, GATT_CHARACTERISTIC1, "ReadValue", "a{sv}", "ay");
  auto read = runtime.start(connected.handle->read(char_at(connected.characteristics, phone.auth)));
  bluez.wait_call("ReadValue");
  bluez.kill_bluez();

  // The bus answers for the dead at once: the link went with it.
  auto unanswered = TestRuntime::finish(read);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), (BleFailure{BleFailureKind::PeripheralNotConnected, "", 0ns}));
  EXPECT_EQ(runtime.run(connected.stream->next()), std::nullopt);

  auto later = runtime.run(connected.handle->is_connected());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, BleFailureKind::OtherFailure);
  EXPECT_TRUE(later.error().detail.starts_with("org.freedesktop.DBus.Error.ServiceUnknown: ")) << later.error().detail;
  EXPECT_FALSE(runtime.run(central->adapters()));
}

TEST_F(BluezCentralTest, TheBusClosingEndsStreamsAndFailsEveryCallAfterIt) {
  bluez.add_adapter("hci0");
  add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto connected = connect(*adapter, "AA:BB:CC:DD:EE:01");

  bluez.kill_bus();
  EXPECT_EQ(runtime.run(connected.stream->next()), std::nullopt);
  auto later = runtime.run(connected.handle->is_connected());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, BleFailureKind::OtherFailure);
  EXPECT_FALSE(runtime.run(adapter->known_peripherals()));
}

}  // namespace
}  // namespace quorvin
