// The BlueZ central's adapters and discovery: which adapters it finds, how it asks BlueZ to
// scan, and which devices a scan lists.
#include "bluez/bluez_central_fixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::bluez_testing {
namespace {

using namespace std::chrono_literals;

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

// BlueZ removes a device object nobody hears any more (after its TemporaryTimeout, and at once
// when the adapter is switched off); the central forgets what its scans heard of it. When
// someone else's scan brings the phone back, BlueZ's new object is not one this central heard:
// it is listed once this central's own discovery hears it again.
TEST_F(BluezCentralTest, APhoneBluezRemovedIsListedAgainOnlyOnceOurDiscoveryHearsIt) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  const std::string address = "AA:BB:CC:DD:EE:01";
  const std::string path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
  const auto listed = [&] {
    auto known = runtime.run(adapter->known_peripherals());
    EXPECT_TRUE(known);
    std::vector<std::string> ids;
    for (auto& handle : known.value()) ids.push_back(handle->id_text());
    return ids;
  };
  struct Case {
    const char* name;
    std::function<void()> remove;
  };
  const Case cases[] = {
      {"after the temporary timeout", [&] { ASSERT_EQ(bluez.expire(path), "removed"); }},
      {"at once when the adapter is switched off",
       [&] {
         bluez.power_off();
         bluez.power_on();
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(runtime.run(adapter->start_discovery({uuid(QUORVIN_SERVICE)})));
    advertise(address);
    EXPECT_EQ(listed(), std::vector<std::string>{address});
    ASSERT_TRUE(runtime.run(adapter->stop_discovery()));
    row.remove();
    // Another application's scan hears the phone: BlueZ has an object for it again.
    bluez.add_device({.address = address, .uuids = {QUORVIN_SERVICE}});

    ASSERT_TRUE(runtime.run(adapter->start_discovery({uuid(QUORVIN_SERVICE)})));
    EXPECT_EQ(listed(), std::vector<std::string>{});
    advertise(address);
    EXPECT_EQ(listed(), std::vector<std::string>{address});
    ASSERT_TRUE(runtime.run(adapter->stop_discovery()));
    ASSERT_EQ(bluez.expire(path), "removed");  // the next case starts without the object
  }
}

}  // namespace
}  // namespace quorvin::bluez_testing
