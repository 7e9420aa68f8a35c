// The BlueZ central's bookkeeping, without a bus: which Value changes are notifications, where a
// characteristic is after BlueZ moved it, which devices a scan heard, and which devices the
// central still knows once BlueZ removed them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "central/bluez/advertisement_log.h"
#include "central/bluez/device_watches.h"
#include "central/bluez/gatt_table.h"
#include "central/bluez/read_echo_filter.h"

namespace quorvin::bluez {
namespace {

using Value = ReadEchoFilter::Value;
using Clock = ReadEchoFilter::Clock;

// One step of a characteristic's life: a read begins or ends, or BlueZ announces a Value.
struct Step {
  enum Kind { Begin, End, EndFailed, Change, Later } kind;
  Value value = {};
};

struct EchoCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Value> notifications;  // in the order the filter hands them on
};

void PrintTo(const EchoCase& row, std::ostream* out) { *out << row.name; }

class ReadEchoFilterCases : public ::testing::TestWithParam<EchoCase> {};

TEST_P(ReadEchoFilterCases, PassesOnNotificationsAndDropsEachReadsOneAnnouncement) {
  ReadEchoFilter filter;
  auto now = Clock::now();
  std::vector<Value> delivered;
  for (const Step& step : GetParam().steps) {
    switch (step.kind) {
      case Step::Begin: filter.begin_read(); break;
      case Step::End:
      case Step::EndFailed: {
        auto held = filter.end_read(step.kind == Step::End ? std::optional(step.value) : std::nullopt, now);
        delivered.insert(delivered.end(), held.begin(), held.end());
        break;
      }
      case Step::Change:
        if (auto passed = filter.on_change(step.value, now)) delivered.push_back(*passed);
        break;
      case Step::Later: now += ReadEchoFilter::ECHO_WINDOW; break;
    }
  }
  EXPECT_EQ(delivered, GetParam().notifications);
}

const Value A{0x0a};
const Value B{0x0b};

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadEchoFilterCases,
    ::testing::Values(
        EchoCase{"no read: every change", {{Step::Change, A}, {Step::Change, A}}, {A, A}},
        EchoCase{"announced before the reply", {{Step::Begin}, {Step::Change, A}, {Step::End, A}}, {}},
        EchoCase{"announced after the reply", {{Step::Begin}, {Step::End, A}, {Step::Change, A}}, {}},
        EchoCase{"a notification during the read keeps its place",
                 {{Step::Begin}, {Step::Change, B}, {Step::Change, A}, {Step::End, A}},
                 {B}},
        EchoCase{"a repeat of the read value after its announcement is a notification",
                 {{Step::Begin}, {Step::End, A}, {Step::Change, A}, {Step::Change, A}},
                 {A}},
        EchoCase{"a notification overtakes a late announcement",
                 {{Step::Begin}, {Step::End, A}, {Step::Change, B}, {Step::Change, A}},
                 {B}},
        EchoCase{"a late announcement lands during the next read",
                 {{Step::Begin}, {Step::End, A}, {Step::Begin}, {Step::Change, A}, {Step::Change, A}, {Step::End, A}},
                 {}},
        EchoCase{"a failed read announces nothing",
                 {{Step::Begin}, {Step::Change, A}, {Step::EndFailed}, {Step::Change, A}},
                 {A, A}},
        EchoCase{"an announcement that never came is forgotten",
                 {{Step::Begin}, {Step::End, A}, {Step::Later}, {Step::Change, A}},
                 {A}}));

TEST(ReadEchoFilter, IsIdleOnlyWithNothingInFlightOrAwaited) {
  ReadEchoFilter filter;
  EXPECT_TRUE(filter.idle());
  filter.begin_read();
  EXPECT_FALSE(filter.idle());
  (void)filter.end_read(A, Clock::now());
  EXPECT_FALSE(filter.idle());
  EXPECT_EQ(filter.on_change(A, Clock::now()), std::nullopt);
  EXPECT_TRUE(filter.idle());
}

Uuid128 uuid(const char* text) { return parse_uuid(text).value(); }

TEST(GattTable, FindsACharacteristicByItsUuidsWhereverBluezExportsIt) {
  const Uuid128 quorvin = uuid("ae55be01-c0de-e5c1-b1e1-000000000001");
  const Uuid128 battery = uuid("0000180f-0000-1000-8000-00805f9b34fb");
  const Uuid128 auth = uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2");
  const std::string device = "/org/bluez/hci0/dev_AA";
  GattTable table;
  table.add_service(device + "/service0010", quorvin);
  table.add_characteristic(device + "/service0010/char0011", device + "/service0010", auth);
  table.add_service(device + "/service0020", battery);
  table.add_characteristic(device + "/service0020/char0021", device + "/service0020",
                           auth);  // same UUID, other service

  EXPECT_EQ(table.find(quorvin, auth, device + "/service0010/char0011"), device + "/service0010/char0011");
  EXPECT_EQ(table.find(quorvin, auth, device + "/service0020/char0021"), device + "/service0010/char0011");
  EXPECT_EQ(table.find(battery, auth, ""), device + "/service0020/char0021");

  // Service Changed: the service goes, with its characteristics, and comes back elsewhere.
  table.remove(device + "/service0010");
  EXPECT_EQ(table.find(quorvin, auth, device + "/service0010/char0011"), std::nullopt);
  table.add_service(device + "/service0030", quorvin);
  table.add_characteristic(device + "/service0030/char0031", device + "/service0030", auth);
  EXPECT_EQ(table.find(quorvin, auth, device + "/service0010/char0011"), device + "/service0030/char0031");
  const auto identity = table.identity(device + "/service0030/char0031");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->service, quorvin);
  EXPECT_EQ(identity->uuid, auth);
}

TEST(AdvertisementLog, HoldsWhatOurDiscoveryHeardAndKeepsTheLastRssi) {
  AdvertisementLog log;
  const std::string phone = "/org/bluez/hci0/dev_AA";
  const std::string elsewhere = "/org/bluez/hci1/dev_BB";

  log.heard(phone, -70, "Phone");  // before our discovery: someone else's
  EXPECT_EQ(log.find(phone), std::nullopt);

  log.set_discovering("/org/bluez/hci0", true);
  log.heard(phone, -70, "Phone");
  log.heard(phone, std::nullopt, std::nullopt);  // manufacturer data alone changed
  log.heard(elsewhere, -50, "Other");            // another adapter's discovery is not ours
  log.set_discovering("/org/bluez/hci0", false);
  log.renamed(phone, "Renamed");
  log.heard(phone, -40, std::nullopt);

  const auto entry = log.find(phone);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->rssi, std::optional<std::int16_t>(-70));
  EXPECT_EQ(entry->name, "Renamed");
  EXPECT_EQ(log.find(elsewhere), std::nullopt);
}

TEST(DeviceWatches, ForgetsARemovedDeviceUnlessThisCentralHoldsItThenOnceItLetsGo) {
  struct Case {
    const char* name;
    std::function<void(DeviceWatches&, const std::string&)> set_up;
    bool held;
  };
  const Case cases[] = {
      {"heard by our scan only", [](DeviceWatches&, const std::string&) {}, false},
      {"asked about, without a session",
       [](DeviceWatches& watches, const std::string& path) { watches.device(path).linked = false; }, false},
      {"linked by another application",
       [](DeviceWatches& watches, const std::string& path) { watches.device(path).linked = true; }, false},
      {"a link this central brought up",
       [](DeviceWatches& watches, const std::string& path) {
         watches.device(path).linked = true;
         watches.device(path).brought_up = true;
       },
       true},
      {"its stream open",
       [](DeviceWatches& watches, const std::string& path) {
         watches.open_stream(path, std::make_shared<NotificationChannel>());
       },
       true},
      {"a subscription",
       [](DeviceWatches& watches, const std::string& path) {
         watches.device(path).subscriptions[{Uuid128{}, Uuid128{}}].path = path + "/service0010/char0011";
       },
       true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    DeviceWatches watches(std::chrono::seconds(25), std::chrono::seconds(65));
    const std::string phone = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
    watches.advertisements().set_discovering("/org/bluez/hci0", true);
    watches.advertisements().heard(phone, -60, "Phone");
    row.set_up(watches, phone);

    watches.device_removed(phone);
    EXPECT_EQ(watches.advertisements().find(phone), std::nullopt);
    EXPECT_EQ(watches.knows(phone), row.held);
    EXPECT_EQ(watches.gone(phone), row.held);
    if (row.held) {
      // Whatever it held ended with the object.
      const DeviceState& kept = watches.device(phone);
      EXPECT_FALSE(kept.linked || kept.brought_up || kept.channel || !kept.subscriptions.empty());
    }
    watches.let_go(phone);
    EXPECT_FALSE(watches.knows(phone));
  }
}

// A room of phones that rotate their random addresses: each leaves an object BlueZ removes a
// while later, and the central keeps nothing of any of them.
TEST(DeviceWatches, KeepsNothingOfTheObjectsBluezRemoved) {
  DeviceWatches watches(std::chrono::seconds(25), std::chrono::seconds(65));
  watches.advertisements().set_discovering("/org/bluez/hci0", true);
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    paths.push_back("/org/bluez/hci0/dev_AA_BB_CC_DD_" + std::to_string(i / 100) + "_" + std::to_string(i % 100));
    watches.advertisements().heard(paths.back(), -70, std::nullopt);
    (void)watches.device(paths.back());  // a call asked about it once
  }
  for (const std::string& path : paths) watches.device_removed(path);
  for (const std::string& path : paths) {
    EXPECT_FALSE(watches.knows(path)) << path;
    EXPECT_EQ(watches.advertisements().find(path), std::nullopt) << path;
  }
}

}  // namespace
}  // namespace quorvin::bluez
