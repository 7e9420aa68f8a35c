// The BlueZ central's links: connecting, waiting for BlueZ to resolve the services, the
// characteristics it lists, and disconnecting.
#include "bluez/bluez_central_fixture.h"

#include <future>
#include <string>
#include <tuple>
#include <vector>

namespace quorvin::bluez_testing {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace quorvin::bluez_testing
