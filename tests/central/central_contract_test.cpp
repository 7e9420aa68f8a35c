// One contract for every central: the fake the backend's tests use, the BlueZ central against
// the simulated bluetoothd, and the CoreBluetooth central against the simulated CoreBluetooth.
// Each operation is driven the way the backend drives it, through
// BleRuntime::run_to_completion on the test's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "central/central_harness.h"
#include "central/corebluetooth_harness.h"
#include "central/fake_harness.h"
#include "common/hex_text.h"
#include "realble/ble_runtime.h"
#include "support/abandoned_result.h"
#ifdef QUORVIN_CONTRACT_BLUEZ
#include "central/bluez_harness.h"
#endif

namespace quorvin {
namespace {

using testing_support::abandoned;
using testing_support::CentralHarness;
using testing_support::contract_uuids;
using Bytes = std::vector<std::uint8_t>;

template <class Harness>
class CentralContract : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> operation) {
    return runtime.run_to_completion(std::move(operation), abandoned<T>());
  }

  void start() {
    central = harness.make_central();
    auto adapters = run(central->adapters());
    ASSERT_TRUE(adapters);
    ASSERT_FALSE(adapters->empty());
    adapter = adapters->front();
  }

  // A scan as the backend makes it: discovery on, the phone heard, the listing, discovery off.
  PeripheralHandle scan_for(const std::string& id) {
    EXPECT_TRUE(run(adapter->start_discovery({contract_uuids().service})));
    harness.advertise(id);
    auto known = run(adapter->known_peripherals());
    EXPECT_TRUE(run(adapter->stop_discovery()));
    if (!known) return nullptr;
    for (auto& peripheral : *known) {
      if (peripheral->id_text() == id) return peripheral;
    }
    return nullptr;
  }

  // Found, linked, discovered and its stream open, as a connect of the backend leaves it.
  struct Linked {
    PeripheralHandle peripheral;
    std::optional<NotificationStream> stream;
    CharInfo characteristic(const Uuid128& uuid) const {
      for (const CharInfo& info : peripheral->characteristics()) {
        if (info.uuid == uuid) return info;
      }
      ADD_FAILURE() << "no characteristic " << uuid_text(uuid);
      return {};
    }
  };
  Linked link(const std::string& id, bool connect = true) {
    Linked linked{scan_for(id), std::nullopt};
    EXPECT_NE(linked.peripheral, nullptr);
    if (linked.peripheral == nullptr) return linked;
    if (connect) {
      EXPECT_TRUE(run(linked.peripheral->connect()));
    }
    EXPECT_TRUE(run(linked.peripheral->discover_services()));
    auto stream = run(linked.peripheral->notification_stream());
    EXPECT_TRUE(stream);
    if (stream) linked.stream.emplace(std::move(stream).value());
    return linked;
  }

  // The next notification on the stream, as (characteristic, value).
  std::optional<std::pair<Uuid128, Bytes>> next(Linked& linked) {
    auto item = run(linked.stream->next());
    if (!item) return std::nullopt;
    return std::pair{item->uuid, item->value};
  }

  // Destroyed in reverse: the central's own threads stop before the runtime they post to goes,
  // and the simulation outlives them all.
  Harness harness;
  BleRuntime runtime;
  std::unique_ptr<Central> central;
  AdapterHandle adapter;
};

#ifdef QUORVIN_CONTRACT_BLUEZ
using Centrals = ::testing::Types<testing_support::FakeHarness, testing_support::BluezHarness,
                                  testing_support::CoreBluetoothHarness>;
#else
using Centrals = ::testing::Types<testing_support::FakeHarness, testing_support::CoreBluetoothHarness>;
#endif

class CentralNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, testing_support::FakeHarness>) return "Fake";
    if constexpr (std::is_same_v<T, testing_support::CoreBluetoothHarness>) return "CoreBluetooth";
    return "Bluez";
  }
};
TYPED_TEST_SUITE(CentralContract, Centrals, CentralNames);

TYPED_TEST(CentralContract, AScanListsTheAdvertisingPhoneWithItsServicesNameAndSignal) {
  const std::string id = this->harness.add_phone("AA:BB:CC:DD:EE:01");
  this->start();
  auto phone = this->scan_for(id);
  ASSERT_NE(phone, nullptr);
  auto properties = this->run(phone->properties());
  ASSERT_TRUE(properties);
  ASSERT_TRUE(properties->has_value());
  const auto& services = (*properties)->services;
  EXPECT_NE(std::find(services.begin(), services.end(), contract_uuids().service), services.end());
  EXPECT_EQ((*properties)->name, "Quorvin Phone");
  EXPECT_EQ((*properties)->rssi, std::optional<std::int16_t>(-60));
}

TYPED_TEST(CentralContract, ALinkedPhoneIsReadAndWrittenThroughItsCharacteristics) {
  const auto& u = contract_uuids();
  const std::string id = this->harness.add_phone("AA:BB:CC:DD:EE:01");
  this->start();
  auto phone = this->link(id);
  ASSERT_NE(phone.peripheral, nullptr);
  EXPECT_EQ(this->run(phone.peripheral->is_connected()).value(), true);

  struct Listed {
    Uuid128 service;
    std::uint8_t properties;
  };
  const std::vector<std::pair<Uuid128, Listed>> expected{
      {u.notify_char, {u.service, char_property::READ | char_property::NOTIFY}},
      {u.indicate_char, {u.service, char_property::READ | char_property::INDICATE}},
      {u.write_char, {u.service, char_property::WRITE | char_property::WRITE_WITHOUT_RESPONSE}},
      {u.quiet_char, {u.service, char_property::READ | char_property::NOTIFY}},
      {u.battery_level, {u.battery_service, char_property::READ}},
  };
  for (const auto& [uuid, listed] : expected) {
    SCOPED_TRACE(uuid_text(uuid));
    const CharInfo info = phone.characteristic(uuid);
    EXPECT_EQ(info.service_uuid, listed.service);
    EXPECT_EQ(info.properties, listed.properties);
  }

  EXPECT_EQ(this->run(phone.peripheral->read(phone.characteristic(u.notify_char))).value(), (Bytes{0x01, 0x02}));
  EXPECT_EQ(this->run(phone.peripheral->read(phone.characteristic(u.battery_level))).value(), Bytes{0x64});
  const CharInfo write = phone.characteristic(u.write_char);
  ASSERT_TRUE(this->run(phone.peripheral->write(write, {0x0a, 0x0b}, WriteMode::WithResponse)));
  EXPECT_EQ(this->harness.last_write(id, u.write_char), (std::pair<std::string, std::string>{"0a0b", "request"}));
  ASSERT_TRUE(this->run(phone.peripheral->write(write, {}, WriteMode::WithoutResponse)));
  EXPECT_EQ(this->harness.last_write(id, u.write_char), (std::pair<std::string, std::string>{"", "command"}));
}

TYPED_TEST(CentralContract, NotificationsComeOnceEachAndOnlyFromSubscribedCharacteristics) {
  const auto& u = contract_uuids();
  const std::string id = this->harness.add_phone("AA:BB:CC:DD:EE:01");
  this->start();
  auto phone = this->link(id);
  ASSERT_NE(phone.peripheral, nullptr);
  for (const Uuid128& uuid : {u.notify_char, u.indicate_char, u.notify_char}) {
    ASSERT_TRUE(this->run(phone.peripheral->subscribe(phone.characteristic(uuid)))) << uuid_text(uuid);
  }
  EXPECT_TRUE(this->harness.subscribed(id, u.notify_char));
  EXPECT_FALSE(this->harness.subscribed(id, u.quiet_char));
  // A read's value is no notification either.
  ASSERT_TRUE(this->run(phone.peripheral->read(phone.characteristic(u.notify_char))));

  // Values of different characteristics may take different ways through the stack, so each is
  // taken before the next is sent.
  using Item = std::optional<std::pair<Uuid128, Bytes>>;
  this->harness.notify(id, u.notify_char, {0x11});
  EXPECT_EQ(this->next(phone), (Item{{u.notify_char, Bytes{0x11}}}));
  this->harness.notify(id, u.quiet_char, {0x99});
  this->harness.notify(id, u.indicate_char, {});
  EXPECT_EQ(this->next(phone), (Item{{u.indicate_char, Bytes{}}}));
  this->harness.notify(id, u.notify_char, {0x12, 0x13});
  EXPECT_EQ(this->next(phone), (Item{{u.notify_char, Bytes{0x12, 0x13}}}));
  // Nothing else is queued: once the link goes, the reader sees the end straight away.
  this->harness.drop_link(id);
  EXPECT_EQ(this->next(phone), std::nullopt);
}

// CoreBluetooth hands a read's answer and a notification to the same delegate method, so a
// notification that overtakes the answer may be taken for it. Whichever way a central sorts
// them, the read answers one of the two values and the stream carries the other, once.
TYPED_TEST(CentralContract, AReadRacingANotificationOfItsCharacteristicLeavesEachValueDeliveredOnce) {
  const auto& u = contract_uuids();
  const std::string id = this->harness.add_phone("AA:BB:CC:DD:EE:01");
  this->start();
  auto phone = this->link(id);
  ASSERT_NE(phone.peripheral, nullptr);
  struct Case {
    const char* name;
    Uuid128 uuid;
    Bytes held;
  };
  for (const Case& c : {Case{"notifies", u.notify_char, {0x01, 0x02}}, Case{"indicates", u.indicate_char, {0x03}}}) {
    SCOPED_TRACE(c.name);
    const CharInfo info = phone.characteristic(c.uuid);
    ASSERT_TRUE(this->run(phone.peripheral->subscribe(info)));
    this->harness.notify_during_next_read(id, c.uuid, {0x77});
    auto read = this->run(phone.peripheral->read(info));
    ASSERT_TRUE(read);
    auto pushed = this->next(phone);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->first, c.uuid);
    const bool read_took_its_answer = *read == c.held && pushed->second == Bytes{0x77};
    const bool read_took_the_notification = *read == Bytes{0x77} && pushed->second == c.held;
    EXPECT_TRUE(read_took_its_answer || read_took_the_notification)
        << "read " << hex_text(*read) << ", pushed " << hex_text(pushed->second);
  }
  // Nothing twice: once the link goes, the reader sees the end straight away.
  this->harness.drop_link(id);
  EXPECT_EQ(this->next(phone), std::nullopt);
}

TYPED_TEST(CentralContract, ALostLinkEndsTheStreamAndRefusesCharacteristicCalls) {
  const auto& u = contract_uuids();
  const std::string id = this->harness.add_phone("AA:BB:CC:DD:EE:01");
  this->start();
  auto phone = this->link(id);
  ASSERT_NE(phone.peripheral, nullptr);
  ASSERT_TRUE(this->run(phone.peripheral->subscribe(phone.characteristic(u.notify_char))));

  this->harness.drop_link(id);
  EXPECT_EQ(this->next(phone), std::nullopt);
  EXPECT_EQ(this->run(phone.peripheral->is_connected()).value(), false);
  const BleFailure not_connected{BleFailureKind::PeripheralNotConnected, {}, {}};
  auto read = this->run(phone.peripheral->read(phone.characteristic(u.notify_char)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), not_connected);
  auto written =
      this->run(phone.peripheral->write(phone.characteristic(u.write_char), {0x01}, WriteMode::WithResponse));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), not_connected);
  auto subscribed = this->run(phone.peripheral->subscribe(phone.characteristic(u.notify_char)));
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error(), not_connected);
  EXPECT_FALSE(this->harness.subscribed(id, u.notify_char));
}

TYPED_TEST(CentralContract, CharacteristicsThatMoveAreFoundAgainAndStaySubscribed) {
  const auto& u = contract_uuids();
  const std::string id = this->harness.add_phone("AA:BB:CC:DD:EE:01");
  this->start();
  auto phone = this->link(id);
  ASSERT_NE(phone.peripheral, nullptr);
  const CharInfo before = phone.characteristic(u.notify_char);
  ASSERT_TRUE(this->run(phone.peripheral->subscribe(before)));

  this->harness.move_characteristics(id);
  // The descriptor from before the move still names the characteristic.
  EXPECT_EQ(this->run(phone.peripheral->read(before)).value(), (Bytes{0x01, 0x02}));
  ASSERT_TRUE(this->run(phone.peripheral->write(phone.characteristic(u.write_char), {0x05}, WriteMode::WithResponse)));
  EXPECT_EQ(this->harness.last_write(id, u.write_char).first, "05");
  EXPECT_TRUE(this->harness.subscribed(id, u.notify_char));
  this->harness.notify(id, u.notify_char, {0x21});
  EXPECT_EQ(this->next(phone), (std::optional<std::pair<Uuid128, Bytes>>{{u.notify_char, Bytes{0x21}}}));
}

TYPED_TEST(CentralContract, DisconnectDropsOnlyALinkTheCentralBroughtUp) {
  const auto& u = contract_uuids();
  const std::string shared = this->harness.add_phone("AA:BB:CC:DD:EE:01", /*linked_elsewhere=*/true);
  const std::string own = this->harness.add_phone("AA:BB:CC:DD:EE:02");
  this->start();

  auto shared_phone = this->link(shared, /*connect=*/false);
  ASSERT_NE(shared_phone.peripheral, nullptr);
  EXPECT_EQ(this->run(shared_phone.peripheral->is_connected()).value(), true);
  ASSERT_TRUE(this->run(shared_phone.peripheral->subscribe(shared_phone.characteristic(u.notify_char))));
  ASSERT_TRUE(this->run(shared_phone.peripheral->disconnect()));
  EXPECT_TRUE(this->harness.linked(shared));
  EXPECT_FALSE(this->harness.subscribed(shared, u.notify_char));

  auto own_phone = this->link(own);
  ASSERT_NE(own_phone.peripheral, nullptr);
  ASSERT_TRUE(this->run(own_phone.peripheral->subscribe(own_phone.characteristic(u.notify_char))));
  ASSERT_TRUE(this->run(own_phone.peripheral->disconnect()));
  EXPECT_FALSE(this->harness.linked(own));
  EXPECT_EQ(this->next(own_phone), std::nullopt);
}

}  // namespace
}  // namespace quorvin
