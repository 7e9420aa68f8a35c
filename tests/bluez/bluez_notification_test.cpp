// The BlueZ central's notifications: AcquireNotify and StartNotify, values told apart from reads,
// subscriptions over link loss, and the device's stream.
#include "bluez/bluez_central_fixture.h"

#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/hex_text.h"

namespace quorvin::bluez_testing {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(bluez.notify(paths[i], hex_text(value)), "signal x1");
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

}  // namespace
}  // namespace quorvin::bluez_testing
