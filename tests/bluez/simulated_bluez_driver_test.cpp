// The C++ driver of the simulated bluetoothd: each typed command reaches the simulation with
// the arguments it names and brings back its answer. The simulation acts as its own D-Bus client
// here (client_*), so no central is involved.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/simulated_bluez.h"

namespace quorvin::testing_support {
namespace {

constexpr const char* SERVICE = "ae55be01-c0de-e5c1-b1e1-000000000001";
constexpr const char* NOTIFYING = "ae55be01-c0de-e5c1-b1e1-000000000002";
constexpr const char* PHONE = "AA:BB:CC:DD:EE:01";
constexpr const char* PHONE_PATH = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";

class SimulatedBluezDriverTest : public ::testing::Test {
 protected:
  // A bonded phone whose link another application brought up, with one notifying characteristic.
  std::string linked_phone() {
    bluez.add_adapter("hci0");
    const std::string device =
        bluez.add_device({.address = PHONE, .uuids = {SERVICE}, .connected = true, .paired = true, .mtu = 100});
    const std::string service = bluez.add_service(device, "service0010", SERVICE);
    return bluez.add_characteristic(service, "char0011", NOTIFYING, {"read", "write", "notify"}, "0102");
  }

  SimulatedBluez bluez;
};

TEST_F(SimulatedBluezDriverTest, ThePhonesSideIsPlayedAndReadBack) {
  const std::string characteristic = linked_phone();
  EXPECT_EQ(bluez.client_name().substr(0, 1), ":");

  bluez.set_phone_value(characteristic, "0a0b");
  EXPECT_EQ(bluez.client_read(characteristic), "0a0b");
  bluez.refuse(characteristic, "read", 0x08);
  EXPECT_THROW(bluez.client_read(characteristic), std::runtime_error);
  bluez.refuse(characteristic, "read", 0);
  EXPECT_EQ(bluez.client_read(characteristic), "0a0b");
  EXPECT_EQ(bluez.last_write(characteristic), "");

  bluez.client_start_notify(characteristic);
  EXPECT_EQ(bluez.sessions(characteristic), R"({"acquired": "", "notify": [{"owner": ")" + bluez.client_name() +
                                                R"(", "registered": true}], "notifying": true})");
  EXPECT_EQ(bluez.notify(characteristic, "2a"), "signal x1");
  bluez.client_stop_notify(characteristic);
  EXPECT_EQ(bluez.notify(characteristic, "2b"), "dropped: not subscribed");

  EXPECT_EQ(bluez.client_acquire_notify(characteristic), 100);
  EXPECT_EQ(bluez.notify(characteristic, "2c"), "socket");
  EXPECT_EQ(bluez.client_receive(characteristic), "2c");
  bluez.drop_link(PHONE_PATH);
  EXPECT_EQ(bluez.client_receive(characteristic), "");  // BlueZ closed it with the link
  bluez.client_release(characteristic);
  EXPECT_EQ(bluez.notify(characteristic, "2d"), "dropped: no link");
}

TEST_F(SimulatedBluezDriverTest, TheRadioAndBluezsBookkeepingAreDriven) {
  linked_phone();
  EXPECT_EQ(bluez.advertise({.address = "AA:BB:CC:DD:EE:02", .name = "Other", .rssi = -60, .uuids = {SERVICE}}),
            "unheard");  // nobody discovers
  EXPECT_EQ(bluez.discovery_sessions(), "[]");
  bluez.wait_discovery_stopped();
  bluez.stop_advertising("AA:BB:CC:DD:EE:02");

  EXPECT_EQ(bluez.expire(PHONE_PATH), "kept");  // bonded
  bluez.set_temporary_timeout(0.5);
  const std::string moved = bluez.service_changed(PHONE_PATH);
  EXPECT_NE(moved.find("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0110/char0111"), std::string::npos) << moved;

  bluez.fail_next("/org/bluez/hci0", "org.bluez.Adapter1", "StopDiscovery", "org.bluez.Error.Failed", "odd", 2);
  bluez.power_off();
  bluez.power_on();
  EXPECT_EQ(bluez.call_count("/org/bluez/hci0", "StopDiscovery"), 0);
}

}  // namespace
}  // namespace quorvin::testing_support
